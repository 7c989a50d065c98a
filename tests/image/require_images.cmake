# cmake -P require_images.cmake a.axf b.axf ...: fails, naming what is missing and how to build it,
# unless every image is there.
set(missing "")
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 3 ${last})
  set(image "${CMAKE_ARGV${i}}")
  if(NOT EXISTS "${image}")
    list(APPEND missing "${image}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " listed)
  message(FATAL_ERROR "the module images are missing:\n  ${listed}\nBuild them first:\n"
    "  for p in arm arm-sp; do cmake --preset $p && cmake --build --preset $p; done\n"
    "(bash scripts/test does this before the default build's tests).")
endif()
