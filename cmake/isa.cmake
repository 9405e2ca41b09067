# The compiler flags of cmake/flags.txt, which the R package's configure reads
# too: the floating-point flags as the INTERFACE target velk_floating_point,
# which every target links, and the instruction-set specific kernels. Each
# *_<isa>.cpp file is compiled with its own -m flags; everything else is built
# for the baseline target. VELK_ISAS lists the ISAs to compile.
set(VELK_FLAGS_FILE ${CMAKE_CURRENT_LIST_DIR}/flags.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELK_FLAGS_FILE})

# velk_flags_value(<name> <variable>): the flags named <name> in flags.txt, as
# a list, or empty when the file has no such line.
function(velk_flags_value name variable)
  file(STRINGS ${VELK_FLAGS_FILE} lines)
  set(value "")
  foreach(line IN LISTS lines)
    string(FIND "${line}" "${name}=" at)
    if(at EQUAL 0)
      string(LENGTH "${name}=" skip)
      string(SUBSTRING "${line}" ${skip} -1 value)
      separate_arguments(value UNIX_COMMAND "${value}")
    endif()
  endforeach()
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

velk_flags_value(fp VELK_FP_FLAGS)
if(NOT VELK_FP_FLAGS)
  message(FATAL_ERROR "${VELK_FLAGS_FILE} has no fp= line: the floating-point flags are missing")
endif()
add_library(velk_floating_point INTERFACE)
target_compile_options(velk_floating_point INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:${VELK_FP_FLAGS}>)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(velk_family x86_64)
else()
  set(velk_family ${CMAKE_SYSTEM_PROCESSOR})
endif()
velk_flags_value(isas.${velk_family} velk_default_isas)
set(VELK_ISAS "${velk_default_isas}" CACHE STRING "Instruction sets to compile kernels for")

foreach(isa IN LISTS VELK_ISAS)
  velk_flags_value(isa.${isa} VELK_ISA_FLAGS_${isa})
  if(NOT VELK_ISA_FLAGS_${isa})
    message(FATAL_ERROR "VELK_ISAS names ${isa}, but ${VELK_FLAGS_FILE} has no isa.${isa}= line")
  endif()
endforeach()

# velk_target_isa_sources(<target> <isa> <source>...): compiles the sources
# alone with the ISA's flags, as the object library <target>_<isa>, when the
# ISA is enabled, and defines VELK_HAVE_<ISA> for <target> so that its
# dispatch code can refer to the kernels. The sources see the target's
# include directories. Returns the object library's name in
# VELK_ISA_TARGET (empty when the ISA is not enabled).
function(velk_target_isa_sources target isa)
  set(VELK_ISA_TARGET "" PARENT_SCOPE)
  if(NOT isa IN_LIST VELK_ISAS)
    return()
  endif()
  set(isa_target ${target}_${isa})
  if(NOT TARGET ${isa_target})
    add_library(${isa_target} OBJECT)
    target_include_directories(${isa_target} PRIVATE
                               $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_options(${isa_target} PRIVATE ${VELK_ISA_FLAGS_${isa}})
    target_link_libraries(${isa_target} PRIVATE velk_floating_point)
    velk_set_warnings(${isa_target})
    string(TOUPPER ${isa} upper)
    target_compile_definitions(${target} PUBLIC VELK_HAVE_${upper}=1)
    target_compile_definitions(${isa_target} PRIVATE VELK_HAVE_${upper}=1)
  endif()
  target_sources(${isa_target} PRIVATE ${ARGN})
  set(VELK_ISA_TARGET ${isa_target} PARENT_SCOPE)
endfunction()

# velk_isa_sources(<isa> <source>...): the library's kernels for one ISA,
# added to velk_core (velk_core_<isa>) as above.
function(velk_isa_sources isa)
  set(first TRUE)
  if(TARGET velk_core_${isa})
    set(first FALSE)
  endif()
  velk_target_isa_sources(velk_core ${isa} ${ARGN})
  if(VELK_ISA_TARGET AND first)
    # The objects reach the executables that link velk_core through its
    # interface, and the module through velk_isa_objects below.
    target_sources(velk_core INTERFACE $<TARGET_OBJECTS:${VELK_ISA_TARGET}>)
    set_property(GLOBAL APPEND PROPERTY VELK_ISA_TARGETS ${VELK_ISA_TARGET})
  endif()
endfunction()

# velk_isa_objects(<target>): adds the objects of every ISA library to a
# target that takes velk_core's objects directly (the shared module).
function(velk_isa_objects target)
  get_property(isa_targets GLOBAL PROPERTY VELK_ISA_TARGETS)
  foreach(isa_target IN LISTS isa_targets)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${isa_target}>)
  endforeach()
endfunction()
