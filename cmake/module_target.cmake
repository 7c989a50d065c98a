# kestrovaine_module_target(target): the module's flags and optimisation on a desktop target.
function(kestrovaine_module_target target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${KESTROVAINE_WARNINGS} ${KESTROVAINE_MODULE_FLAGS})
  # The frame loop is the desktop library's whole cost; -O3 inlines and unrolls it.
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3>)
  if(KESTROVAINE_LTO)
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION ON)
    # The frame loop runs two phases of the biquad histories, so every stage appears twice in it;
    # GCC's default limit then leaves the clipper and the tone stack as calls.
    target_compile_options(${target} PRIVATE --param=max-inline-insns-auto=200)
    target_link_options(${target} PUBLIC --param=max-inline-insns-auto=200)
  endif()
endfunction()
