# Checks that README.md quotes each of FILES whole, so that the examples a
# reader copies are the ones the tests run.
#   cmake -DREADME=... -DFILES=a;b -P readme_examples.cmake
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
