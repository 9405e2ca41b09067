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
    target_sources(velk_core PRIVATE $<TARGET_OBJECTS:${target}>)
    string(TOUPPER ${isa} upper)
    target_compile_definitions(velk_core PUBLIC VELK_HAVE_${upper}=1)
  endif()
  target_sources(${target} PRIVATE ${ARGN})
endfunction()
