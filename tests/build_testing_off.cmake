cmake_minimum_required(VERSION 3.25)
# CMake's standard -DBUILD_TESTING=OFF is honoured: a fresh configure of the
# project with it uses the variable (no "Manually-specified variables were
# not used" warning) and sets up no test and no test directory.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... [-DGENERATOR=...] -P build_testing_off.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
                        -DBUILD_TESTING=OFF -DVELK_BUILD_TOOLS=OFF
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}\n${err}")
endif()
if(err MATCHES "not used by the project")
  message(FATAL_ERROR "BUILD_TESTING was ignored:\n${err}")
endif()
if(EXISTS "${WORK_DIR}/tests" OR EXISTS "${WORK_DIR}/CTestTestfile.cmake")
  message(FATAL_ERROR "-DBUILD_TESTING=OFF still set up the tests in ${WORK_DIR}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
