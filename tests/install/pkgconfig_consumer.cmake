# Builds consumer.c the way a Makefile user would, with nothing but the flags
# pkg-config gives for velk, and runs it against the installed library, which
# it finds through the run path that those flags set (no LD_LIBRARY_PATH).
#   cmake -DPKG_CONFIG=... -DPREFIX=... -DLIBDIR=... -DCC=... -DEXTRA_FLAGS=... -DSOURCE=... -DWORK_DIR=... -DVERSION=...
#         -P pkgconfig_consumer.cmake
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
# Only the installed tree: no system directory may satisfy the lookup.
set(ENV{PKG_CONFIG_LIBDIR} "")

execute_process(COMMAND "${PKG_CONFIG}" --modversion velk OUTPUT_VARIABLE version
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion velk gave '${version}' (status ${result}), expected ${VERSION}")
endif()
foreach(what cflags libs)
  execute_process(COMMAND "${PKG_CONFIG}" --${what} velk OUTPUT_VARIABLE flags_${what}
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT flags_${what} MATCHES "${PREFIX}")
    message(FATAL_ERROR "pkg-config --${what} velk does not point into ${PREFIX}: ${flags_${what}}")
  endif()
  separate_arguments(flags_${what} UNIX_COMMAND "${flags_${what}}")
endforeach()
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")

file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND "${CC}" ${extra} ${flags_cflags} "${SOURCE}" -o "${WORK_DIR}/consumer" ${flags_libs} -lm
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "compiling with the pkg-config flags failed")
endif()
execute_process(COMMAND "${WORK_DIR}/consumer" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the pkg-config consumer failed: ${result}")
endif()
