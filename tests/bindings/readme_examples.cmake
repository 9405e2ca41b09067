cmake_minimum_required(VERSION 3.25)
# Checks that README.md quotes each of FILES whole, so that the examples a
# reader copies are the ones the tests run. With RUN_DIR, it also runs every
# shell block that the README marks with the line
#   <!-- README check: runs in CI -->
# as a reader would: from a copy of the project, after `cmake --install` of
# BUILD_DIR into ~/.local of a scratch HOME, with `python3` being PYTHON and
# R installing into a scratch library. Each block must succeed; blocks that
# run an example must print its known first line.
#   cmake -DREADME=... -DFILES=a;b [-DRUN_DIR=... -DSOURCE_DIR=... -DBUILD_DIR=... -DLIBRARY=...
#         -DPYTHON=...] -P readme_examples.cmake
file(READ "${README}" readme)
set(missing "")
foreach(file IN LISTS FILES)
  file(READ "${file}" text)
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "README.md does not quote these example files verbatim (copy them in again):\n  ${missing}")
endif()
if(NOT RUN_DIR)
  return()
endif()

# The marked blocks, in the README's order.
set(marker "<!-- README check: runs in CI -->\n```sh\n")
set(blocks "")
set(rest "${readme}")
while(TRUE)
  string(FIND "${rest}" "${marker}" at)
  if(at EQUAL -1)
    break()
  endif()
  string(LENGTH "${marker}" length)
  math(EXPR start "${at} + ${length}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" end)
  string(SUBSTRING "${rest}" 0 ${end} block)
  list(APPEND blocks "${block}")
endwhile()
list(LENGTH blocks count)
if(count LESS 7)
  message(FATAL_ERROR "expected at least 7 README blocks marked to run, found ${count}")
endif()

# A reader's setting: the project (what the blocks use of it), a HOME with
# VELK installed in ~/.local, python3 on PATH that sees numpy.
file(REMOVE_RECURSE "${RUN_DIR}")
set(project "${RUN_DIR}/project")
foreach(dir bindings examples host include src cmake tools)
  file(COPY "${SOURCE_DIR}/${dir}" DESTINATION "${project}"
       PATTERN "__pycache__" EXCLUDE PATTERN "*.o" EXCLUDE PATTERN "*.so" EXCLUDE)
endforeach()
# The Python package bundles the library and the host engine of the
# project's build tree.
file(MAKE_DIRECTORY "${project}/build/release")
file(COPY_FILE "${LIBRARY}" "${project}/build/release/libVELK.so.0")
file(COPY_FILE "${HOST_LIBRARY}" "${project}/build/release/libvelk_host.so.0")
set(home "${RUN_DIR}/home")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${home}/.local"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${RUN_DIR}/bin" "${RUN_DIR}/rlib")
file(CREATE_LINK "${PYTHON}" "${RUN_DIR}/bin/python3" SYMBOLIC)
set(ENV{HOME} "${home}")
set(ENV{PATH} "${RUN_DIR}/bin:${home}/.local/bin:$ENV{PATH}")
set(ENV{R_LIBS} "${RUN_DIR}/rlib")
foreach(variable VELK_LIBRARY VELK_SOURCE_DIR PYTHONPATH PKG_CONFIG_PATH LD_LIBRARY_PATH)
  unset(ENV{${variable}})
endforeach()

# The tables that the velk examples name: the demo's table, as TSV and as
# CSV, and its correlation matrix.
set(velk "${home}/.local/bin/velk")
execute_process(COMMAND "${velk}" demo --save-table expression.tsv WORKING_DIRECTORY "${project}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(READ "${project}/expression.tsv" table)
string(REPLACE "\t" "," table "${table}")
file(WRITE "${project}/expression.csv" "${table}")
execute_process(COMMAND "${PYTHON}" -c [=[
import numpy as np
with open("expression.tsv") as f:
    header = f.readline()
    rows = [line.rstrip("\n").split("\t") for line in f]
names = [r[0] for r in rows]
cor = np.corrcoef(np.array([[float(v) for v in r[1:]] for r in rows]))
with open("cor.tsv", "w") as f:
    f.write("name\t" + "\t".join(names) + "\n")
    for name, row in zip(names, cor):
        f.write(name + "\t" + "\t".join(repr(float(v)) for v in row) + "\n")
]=] WORKING_DIRECTORY "${project}" COMMAND_ERROR_IS_FATAL ANY)

set(k 0)
foreach(block IN LISTS blocks)
  math(EXPR k "${k} + 1")
  if(block MATCHES "velk-mpi" AND NOT EXISTS "${home}/.local/bin/velk-mpi")
    message(STATUS "README block ${k}: skipped, velk-mpi is not built")
    continue()
  endif()
  file(WRITE "${RUN_DIR}/block${k}.sh" "${block}\n")
  execute_process(COMMAND bash -euo pipefail "${RUN_DIR}/block${k}.sh"
                  WORKING_DIRECTORY "${project}" RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "README block ${k} failed (${result}):\n${block}\n--- stdout:\n${out}\n--- stderr:\n${err}")
  endif()
  if(block MATCHES "prune_example" AND NOT out MATCHES "tolerance of the triplet \\(mean rule\\): 8\\.906284|26 of 66 links survived")
    message(FATAL_ERROR "README block ${k} did not print the example's result:\n${block}\n--- stdout:\n${out}")
  endif()
  message(STATUS "README block ${k}: ok")
endforeach()
