# Checks that the module's dynamic symbol table defines exactly the four
# entry points, each an unversioned function, and nothing else (no version
# node, no C++ runtime or helper symbol).
#   cmake -DNM=<nm> -DLIBRARY=<path of libVELK.so> -P check_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

set(found "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>[@@<version>]"
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)(@@?([^ ]+))?$")
    message(FATAL_ERROR "unexpected nm line: ${line}")
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(version "${CMAKE_MATCH_4}")
  if(NOT type STREQUAL "T" OR NOT version STREQUAL "")
    message(SEND_ERROR "symbol ${name}: type ${type}, version '${version}' (want T, unversioned)")
  endif()
  list(APPEND found "${name}")
endforeach()

list(SORT found)
set(expected getedgelist_ localcc_ tolerance_ velk_)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols are '${found}', expected exactly '${expected}'")
endif()
message(STATUS "exports: ${found}")
