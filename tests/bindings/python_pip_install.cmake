# `pip install --no-build-isolation` of the Python package into a fresh
# virtual environment (which sees the system's numpy and setuptools), offline,
# as the README says; the wheel bundles the library named by VELK_LIBRARY at
# build time. Then, without VELK_LIBRARY, the example runs from outside the
# source tree: the installed copy and its bundled library are the ones used.
#   cmake -DPYTHON=... -DPACKAGE_DIR=... -DWORK_DIR=... -DLIBRARY=... [-DPRELOAD=...] -P python_pip_install.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
# pip builds in the source directory: build a copy, not the source tree.
file(COPY "${PACKAGE_DIR}/" DESTINATION "${WORK_DIR}/source"
     PATTERN "__pycache__" EXCLUDE PATTERN "*.egg-info" EXCLUDE PATTERN "build" EXCLUDE)

execute_process(COMMAND "${PYTHON}" -m venv --system-site-packages "${WORK_DIR}/venv"
                COMMAND_ERROR_IS_FATAL ANY)
set(python "${WORK_DIR}/venv/bin/python")
set(ENV{VELK_LIBRARY} "${LIBRARY}")
execute_process(COMMAND "${python}" -m pip install --quiet --disable-pip-version-check
                        --no-index --no-build-isolation --no-deps "${WORK_DIR}/source"
                COMMAND_ERROR_IS_FATAL ANY)
file(GLOB leftovers "${WORK_DIR}/source/build" "${WORK_DIR}/source/*.egg-info")
if(leftovers)
  message(FATAL_ERROR "pip install left build files in the source tree: ${leftovers}")
endif()

unset(ENV{VELK_LIBRARY})
unset(ENV{PYTHONPATH})
if(PRELOAD)
  set(ENV{LD_PRELOAD} "${PRELOAD}")
  set(ENV{ASAN_OPTIONS} "detect_leaks=0:abort_on_error=1")
endif()
execute_process(COMMAND "${python}" -c "import velk, velk._library; print(velk._library.library().path)"
                WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_VARIABLE location
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT location MATCHES "^${WORK_DIR}/venv/")
  message(FATAL_ERROR "velk loaded ${location}, not the library bundled in the virtual environment")
endif()
execute_process(COMMAND "${python}" "${WORK_DIR}/source/examples/prune_example.py"
                WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_VARIABLE output COMMAND_ERROR_IS_FATAL ANY)
set(expected "tolerance of the triplet (mean rule): 8.906284\nlink 0-2: 0.80\nlink 1-2: 0.70\n")
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "the example printed:\n${output}\nexpected:\n${expected}")
endif()
message(STATUS "pip install: velk loaded ${location}; the example printed the expected links")
