# velk_find_python(<variable> <imports> <doc>): sets the cache variable
# <variable> to the first Python interpreter that runs "import <imports>",
# Debian's /usr/bin/python3 first (the first python3 on PATH may be a build
# without numpy), then python3 on PATH. Leaves it unset when none does.
function(velk_find_python variable imports doc)
  if(${variable})
    return()
  endif()
  find_program(velk_python_on_path NAMES python3 NO_CACHE)
  foreach(candidate /usr/bin/python3 ${velk_python_on_path})
    if(EXISTS ${candidate})
      execute_process(COMMAND ${candidate} -c "import ${imports}"
                      RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(${variable} ${candidate} CACHE FILEPATH "${doc}")
        return()
      endif()
    endif()
  endforeach()
endfunction()
