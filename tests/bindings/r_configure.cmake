# The R package's configure against the build's one list of compiler flags
# (cmake/flags.txt): the Makevars it writes compiles everything with the
# floating-point flags and every *_<isa>.cpp kernel of this processor family
# with its ISA's flags; a flags file that lacks the floating-point flags or
# an ISA's flags makes configure fail instead of building without them.
# Needs only a POSIX shell, not R.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DFAMILY=x86_64 -P r_configure.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
set(flags_file "${SOURCE_DIR}/cmake/flags.txt")
file(STRINGS "${flags_file}" flag_lines REGEX "^[^#]")

# flags.txt read here with its own regular expressions, apart from the
# shell's and CMake's readers.
function(flag_value name variable)
  set(value "")
  foreach(line IN LISTS flag_lines)
    if(line MATCHES "^${name}=(.*)$")
      set(value "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

# run_configure(<root> <dir> <result> <output>): configure of a fresh copy of
# the package in <dir>, with the library's sources taken from <root>.
function(run_configure root dir result output)
  file(COPY "${SOURCE_DIR}/bindings/r/" DESTINATION "${dir}" PATTERN "*.o" EXCLUDE
       PATTERN "*.so" EXCLUDE PATTERN "velk" EXCLUDE PATTERN "Makevars" EXCLUDE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env VELK_SOURCE_DIR=${root} sh ./configure
                  WORKING_DIRECTORY "${dir}" RESULT_VARIABLE code OUTPUT_VARIABLE log
                  ERROR_VARIABLE log)
  set(${result} "${code}" PARENT_SCOPE)
  set(${output} "${log}" PARENT_SCOPE)
endfunction()

flag_value("fp" fp_flags)
if(NOT fp_flags MATCHES "-ffp-contract=off" OR NOT fp_flags MATCHES "-fno-fast-math")
  message(FATAL_ERROR "cmake/flags.txt: the fp= line lost -ffp-contract=off or -fno-fast-math")
endif()
flag_value("isas\\.${FAMILY}" isas)
string(REPLACE " " ";" isas "${isas}")

run_configure("${SOURCE_DIR}" "${WORK_DIR}/package" result log)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${log}")
endif()
file(READ "${WORK_DIR}/package/src/Makevars" makevars)
string(REGEX MATCH "PKG_CXXFLAGS = [^\n]*" cxxflags "${makevars}")
string(FIND "${cxxflags}" "PKG_CXXFLAGS = ${fp_flags} " at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "Makevars compiles without the floating-point flags (${fp_flags}):\n${makevars}")
endif()
foreach(isa IN LISTS isas)
  flag_value("isa\\.${isa}" isa_flags)
  file(GLOB_RECURSE kernels RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/*_${isa}.cpp")
  if(isa_flags STREQUAL "" OR kernels STREQUAL "")
    message(FATAL_ERROR "cmake/flags.txt names ${isa} for ${FAMILY}, without flags or kernels")
  endif()
  foreach(kernel IN LISTS kernels)
    string(REGEX REPLACE "\\.cpp$" ".o" object "velk/${kernel}")
    string(FIND "${makevars}" "${object}: PKG_CXXFLAGS += ${isa_flags}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "Makevars builds ${kernel} without ${isa_flags}:\n${makevars}")
    endif()
    string(FIND "${makevars}" " ${object}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "Makevars leaves ${kernel} out of OBJECTS:\n${makevars}")
    endif()
  endforeach()
  string(TOUPPER "${isa}" upper)
  string(FIND "${makevars}" "-DVELK_HAVE_${upper}=1" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Makevars does not define VELK_HAVE_${upper}:\n${makevars}")
  endif()
  message(STATUS "R builds ${kernels} with ${isa_flags}")
endforeach()

# A flags file missing one line: configure must stop, naming what is missing.
set(broken_lines "fp=")
foreach(isa IN LISTS isas)
  list(APPEND broken_lines "isa.${isa}=")
endforeach()
foreach(broken IN LISTS broken_lines)
  string(MAKE_C_IDENTIFIER "${broken}" tag)
  set(root "${WORK_DIR}/root_${tag}")
  foreach(part include src host)
    file(COPY "${SOURCE_DIR}/${part}" DESTINATION "${root}")
  endforeach()
  set(kept "")
  foreach(line IN LISTS flag_lines)
    string(FIND "${line}" "${broken}" at)
    if(NOT at EQUAL 0)
      string(APPEND kept "${line}\n")
    endif()
  endforeach()
  file(WRITE "${root}/cmake/flags.txt" "${kept}")
  run_configure("${root}" "${WORK_DIR}/package_${tag}" result log)
  string(REGEX REPLACE "=$" "" name "${broken}")
  if(result EQUAL 0 OR NOT log MATCHES "no ${name}= line")
    message(FATAL_ERROR "configure without the ${name}= line: exit ${result}, said:\n${log}")
  endif()
endforeach()
message(STATUS "configure refuses a flags file without: ${broken_lines}")
