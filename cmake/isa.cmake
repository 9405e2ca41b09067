# Instruction-set specific kernels. Each *_<isa>.cpp file is compiled with its
# own -m flags; everything else is built for the baseline target. VELK_ISAS
# lists the ISAs to compile.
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
  # The sources become part of velk_core itself, each with the ISA's flags as
  # a source property: objects of another object library added as sources of
  # velk_core would not be part of $<TARGET_OBJECTS:velk_core>, so neither
  # the module nor the core tests would link them.
  set_source_files_properties(${ARGN} PROPERTIES
    COMPILE_OPTIONS "${VELK_ISA_FLAGS_${isa}}")
  target_sources(velk_core PRIVATE ${ARGN})
  string(TOUPPER ${isa} upper)
  target_compile_definitions(velk_core PUBLIC VELK_HAVE_${upper}=1)
endfunction()
