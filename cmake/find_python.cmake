# velk_find_python(<var> <module>...): sets the cache entry <var> to the first
# Python interpreter that imports every module, Debian's /usr/bin/python3
# first (the first python3 on PATH may be a build without numpy and the
# like), then python3 on PATH. <var> stays unset when none does; a value
# given on the command line is kept.
function(velk_find_python var)
  if(${var})
    return()
  endif()
  list(JOIN ARGN ", " imports)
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
