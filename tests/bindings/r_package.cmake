# R CMD INSTALL of the R package into a temporary library, compiling the
# library from the project's sources, then the package's testthat tests.
#   cmake -DR=... -DRSCRIPT=... -DSOURCE_DIR=... -DWORK_DIR=... -P r_package.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
# R CMD INSTALL builds in the package directory: build a copy.
file(COPY "${SOURCE_DIR}/bindings/r/" DESTINATION "${WORK_DIR}/velk"
     PATTERN "*.o" EXCLUDE PATTERN "*.so" EXCLUDE)
file(MAKE_DIRECTORY "${WORK_DIR}/library")

set(ENV{VELK_SOURCE_DIR} "${SOURCE_DIR}")
execute_process(COMMAND "${R}" CMD INSTALL --no-multiarch "--library=${WORK_DIR}/library" "${WORK_DIR}/velk"
                RESULT_VARIABLE result OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "R CMD INSTALL failed:\n${log}")
endif()

set(ENV{R_LIBS} "${WORK_DIR}/library")
execute_process(
  COMMAND "${RSCRIPT}" -e "testthat::test_dir('tests/testthat', package = 'velk', load_package = 'installed', reporter = 'summary', stop_on_failure = TRUE)"
  WORKING_DIRECTORY "${WORK_DIR}/velk" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the R package's tests failed")
endif()
