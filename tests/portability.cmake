# All of these are about what ships, which is never built with the sanitizers: their runtimes
# neither run under qemu-user nor let a program link the library without them.
if(KESTROVAINE_SANITIZE OR KESTROVAINE_FUZZ)
  return()
endif()

# The install tree: everything in place under another prefix, and working from there.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME Install.TreeHoldsEverythingAndRuns
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh ${PROJECT_BINARY_DIR}
      ${CMAKE_CXX_COMPILER})
endif()

# The x86-64 build runs on any x86-64: its bit-exact tests again under qemu-user on a processor
# model without AVX, AVX2 and FMA, where the frame loop takes the blocks of frames in 128-bit
# vectors and the plugin runs the same way inside the project's own LV2 host; and on one with AVX2
# and FMA but no AVX-512, where it takes the pipeline.
if(NOT KESTROVAINE_PIPELINE_V3 OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(KESTROVAINE_QEMU_X86_64 qemu-x86_64)
if(NOT KESTROVAINE_QEMU_X86_64)
  message(WARNING "qemu-x86_64 (Debian's qemu-user) not found: the tests on other processor "
    "models are left out")
  return()
endif()
set(cpu_model_suites
  Nehalem module_tests
  Nehalem chain_tests
  Nehalem same_bits_tests
  Nehalem plugin_lilv_host_tests
  Haswell module_tests
  Haswell chain_tests)
while(cpu_model_suites)
  list(POP_FRONT cpu_model_suites model suite)
  if(TARGET ${suite})
    add_test(NAME CpuModel.${model}.${suite}
      COMMAND ${KESTROVAINE_QEMU_X86_64} -cpu ${model} $<TARGET_FILE:${suite}>)
    set_tests_properties(CpuModel.${model}.${suite} PROPERTIES LABELS cpu-model TIMEOUT 600)
  endif()
endwhile()

# The command says which loop each model's processor takes.
foreach(model_loop "Nehalem;blocks of frames in 128-bit vectors" "Haswell;x86-64-v3 pipeline")
  list(GET model_loop 0 model)
  list(GET model_loop 1 loop)
  add_test(NAME CpuModel.${model}.VersionNamesItsFrameLoop
    COMMAND ${KESTROVAINE_QEMU_X86_64} -cpu ${model} $<TARGET_FILE:kestrovaine_cli> --version)
  set_tests_properties(CpuModel.${model}.VersionNamesItsFrameLoop PROPERTIES LABELS cpu-model
    PASS_REGULAR_EXPRESSION "frame loop: ${loop}")
endforeach()
