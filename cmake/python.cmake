# velk_find_python(<var> <imports>): the first Python interpreter that can run
# `import <imports>` ("numpy, pytest"), trying Debian's /usr/bin/python3 before
# the python3 on PATH (which may be a build without numpy). The result is
# cached in <var>; <var> stays unset when no interpreter qualifies.
function(velk_find_python var imports)
  if(${var})
    return()
  endif()
  find_program(velk_python_on_path NAMES python3 NO_CACHE)
  foreach(candidate /usr/bin/python3 ${velk_python_on_path})
    if(EXISTS ${candidate})
      execute_process(COMMAND ${candidate} -c "import ${imports}"
                      RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(${var} ${candidate} CACHE FILEPATH "Python interpreter that imports ${imports}")
        return()
      endif()
    endif()
  endforeach()
endfunction()
