# The R package as a user and CRAN's checks see it: R CMD build makes the
# source tarball, R CMD check --no-manual installs it (compiling the library
# from the project's sources), runs its examples and tests and must end
# without an ERROR or a WARNING; then the package's testthat tests run again
# from the package directory, where they also reach the example files.
# With TOOL (the velk tool's path) the tests also compare with its results.
#   cmake -DR=... -DRSCRIPT=... -DSOURCE_DIR=... -DWORK_DIR=... [-DTOOL=...] -P r_package.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
# R CMD build writes into the package directory: build a copy.
file(COPY "${SOURCE_DIR}/bindings/r/" DESTINATION "${WORK_DIR}/velk"
     PATTERN "*.o" EXCLUDE PATTERN "*.so" EXCLUDE)

set(ENV{VELK_SOURCE_DIR} "${SOURCE_DIR}")
if(TOOL)
  set(ENV{VELK_TOOL} "${TOOL}")
endif()
# Suggested packages that are missing only skip the tests that use them.
set(ENV{_R_CHECK_FORCE_SUGGESTS_} "false")
execute_process(COMMAND "${R}" CMD build --no-manual --no-build-vignettes velk
                WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result
                OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "R CMD build failed:\n${log}")
endif()
file(GLOB tarball "${WORK_DIR}/velk_*.tar.gz")
execute_process(COMMAND "${R}" CMD check --no-manual "${tarball}"
                WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result
                OUTPUT_VARIABLE log ERROR_VARIABLE log)
set(check_log "${WORK_DIR}/velk.Rcheck/00check.log")
if(EXISTS "${check_log}")
  file(READ "${check_log}" log)
endif()
if(NOT result EQUAL 0 OR log MATCHES "Status: [^\n]*(ERROR|WARNING)")
  message(FATAL_ERROR "R CMD check did not pass cleanly:\n${log}")
endif()
string(REGEX MATCH "Status: [^\n]*" status "${log}")
message(STATUS "R CMD check --no-manual: ${status}")

set(ENV{R_LIBS} "${WORK_DIR}/velk.Rcheck")
execute_process(
  COMMAND "${RSCRIPT}" -e "testthat::test_dir('tests/testthat', package = 'velk', load_package = 'installed', reporter = 'summary', stop_on_failure = TRUE)"
  WORKING_DIRECTORY "${WORK_DIR}/velk" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the R package's tests failed")
endif()
