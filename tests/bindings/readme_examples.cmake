cmake_minimum_required(VERSION 3.25)
# Checks that README.md quotes each of FILES whole, so that the examples a
# reader copies are the ones the tests run. With RUN_DIR, it also runs every
# shell block that the README marks with the line
#   <!-- README check: runs in CI -->
# as a reader would: from a copy of the project, after `cmake --install` of
# BUILD_DIR into ~/.local of a scratch HOME, with `python3` being PYTHON and
# R installing into a scratch library. Each block must succeed; blocks that
# run an example must print its known first line; and no block may leave a
# program or a Fortran module in the project's files. The files the blocks
# name come from the blocks themselves (the demo's table and what is made of
# it), never from this script.
#
# The Python and R blocks marked
#   <!-- README check: runs in CI on every output form -->
# read the tool's outputs: they run, with RSCRIPT, once for each form of them
# (without filters; with --fdr; with --max-p, --regulators and --cc weighted),
# each time on edges.tsv, network.graphml and pruned.npy just written.
#   cmake -DREADME=... -DFILES=a;b [-DRUN_DIR=... -DSOURCE_DIR=... -DBUILD_DIR=... -DLIBRARY=...
#         -DPYTHON=... -DRSCRIPT=...] -P readme_examples.cmake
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

# The blocks that read the outputs, with their language, in variables of
# their own (a CMake list would split a block at its semicolons and brackets).
set(form_count 0)
set(rest "${readme}")
set(form_marker "<!-- README check: runs in CI on every output form -->\n```")
while(TRUE)
  string(FIND "${rest}" "${form_marker}" at)
  if(at EQUAL -1)
    break()
  endif()
  string(LENGTH "${form_marker}" length)
  math(EXPR start "${at} + ${length}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n" eol)
  string(SUBSTRING "${rest}" 0 ${eol} language)
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${rest}" ${eol} -1 rest)
  string(FIND "${rest}" "\n```" end)
  string(SUBSTRING "${rest}" 0 ${end} block)
  math(EXPR form_count "${form_count} + 1")
  set(form_language_${form_count} "${language}")
  set(form_block_${form_count} "${block}")
endwhile()
if(form_count LESS 2)
  message(FATAL_ERROR "expected a Python and an R block marked to run on every output form")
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

set(velk "${home}/.local/bin/velk")
# What the project holds before the blocks run: they may add the files their
# lines name (tables, outputs), never a program or a module.
file(GLOB_RECURSE before RELATIVE "${project}" "${project}/*")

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

file(GLOB_RECURSE after RELATIVE "${project}" "${project}/*")
list(REMOVE_ITEM after ${before})
list(FILTER after INCLUDE REGEX "(^|/)(prune_example|consumer|a\\.out)$|\\.mod$|\\.o$")
if(after)
  message(FATAL_ERROR "README blocks left programs or modules in the project: ${after}")
endif()

# The blocks that read the outputs, on each form of them.
execute_process(COMMAND "${PYTHON}" -c "import networkx" RESULT_VARIABLE no_networkx
                OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${RSCRIPT}" -e "quit(status = !requireNamespace('igraph', quietly = TRUE))"
                RESULT_VARIABLE no_igraph OUTPUT_QUIET ERROR_QUIET)
if(NOT no_networkx EQUAL 0 OR NOT no_igraph EQUAL 0)
  message(STATUS "README output blocks: skipped, networkx or R's igraph is not installed")
  return()
endif()
file(WRITE "${project}/regulators.txt" "# the first variables of the demo's table\n")
file(STRINGS "${project}/expression.tsv" lines LIMIT_COUNT 6)
list(SUBLIST lines 1 5 lines)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "\t.*" "" name "${line}")
  file(APPEND "${project}/regulators.txt" "${name}\n")
endforeach()
set(forms "--cc binary" "--fdr 0.05" "--max-p 0.01 --regulators regulators.txt --cc weighted")
foreach(shown IN LISTS forms)
  separate_arguments(form UNIX_COMMAND "${shown}")
  execute_process(COMMAND "${velk}" prune expression.tsv --quiet ${form} --edges edges.tsv
                          --graphml network.graphml --matrix pruned.npy
                  WORKING_DIRECTORY "${project}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(b RANGE 1 ${form_count})
    set(language "${form_language_${b}}")
    set(item "${form_block_${b}}")
    if(language STREQUAL "python")
      file(WRITE "${RUN_DIR}/output_block${b}.py" "${item}\n")
      set(command "${PYTHON}" "${RUN_DIR}/output_block${b}.py")
    elseif(language STREQUAL "r")
      file(WRITE "${RUN_DIR}/output_block${b}.R" "${item}\n")
      set(command "${RSCRIPT}" "${RUN_DIR}/output_block${b}.R")
    else()
      message(FATAL_ERROR "README output block in '${language}': only python and r run")
    endif()
    execute_process(COMMAND ${command} WORKING_DIRECTORY "${project}" RESULT_VARIABLE result
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "README ${language} block failed on the outputs of `velk prune "
                          "expression.tsv ${shown}`:\n${item}\n--- stdout:\n${out}\n--- stderr:\n${err}")
    endif()
    message(STATUS "README ${language} block on the outputs of velk prune ${shown}: ok")
  endforeach()
endforeach()
