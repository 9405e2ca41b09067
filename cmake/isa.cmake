# Instruction-set specific kernels. Each *_<isa>.cpp file is compiled alone,
# with its own -m flags, into an object library of its own; everything else is
# built for the baseline target. VELK_ISAS lists the ISAs to compile.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VELK_ISAS "avx2" CACHE STRING "Instruction sets to compile kernels for")
else()
  set(VELK_ISAS "" CACHE STRING "Instruction sets to compile kernels for")
endif()

set(VELK_ISA_FLAGS_avx2 -mavx2 -mfma -mbmi -mbmi2)

# velk_isa_sources(<isa> <source>...): adds the sources, compiled with the
# ISA's flags, to velk_core when the ISA is enabled, and defines
# VELK_HAVE_<ISA> for velk_core so dispatch code can refer to the kernels.
function(velk_isa_sources isa)
  if(NOT isa IN_LIST VELK_ISAS)
    return()
  endif()
  set(target velk_core_${isa})
  if(NOT TARGET ${target})
    add_library(${target} OBJECT)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(${target} PRIVATE ${VELK_ISA_FLAGS_${isa}} -ffp-contract=off -fno-fast-math)
    velk_set_warnings(${target})
    # The objects reach the executables that link velk_core through its
    # interface, and the module through velk_isa_objects below.
    target_sources(velk_core INTERFACE $<TARGET_OBJECTS:${target}>)
    set_property(GLOBAL APPEND PROPERTY VELK_ISA_TARGETS ${target})
    string(TOUPPER ${isa} upper)
    target_compile_definitions(velk_core PUBLIC VELK_HAVE_${upper}=1)
  endif()
  target_sources(${target} PRIVATE ${ARGN})
endfunction()

# velk_isa_objects(<target>): adds the objects of every ISA library to a
# target that takes velk_core's objects directly (the shared module).
function(velk_isa_objects target)
  get_property(isa_targets GLOBAL PROPERTY VELK_ISA_TARGETS)
  foreach(isa_target IN LISTS isa_targets)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${isa_target}>)
  endforeach()
endfunction()
