# Installs the build tree into PREFIX (emptied first) and checks that the
# files a consumer needs are there.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DCONFIG=... -DLIBDIR=... -DINCLUDEDIR=... -DDATADIR=... -P install_tree.cmake
file(REMOVE_RECURSE "${PREFIX}")
set(config "")
if(CONFIG)
  set(config --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" ${config}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file
    "${LIBDIR}/libVELK.so"
    "${INCLUDEDIR}/velk.h"
    "${LIBDIR}/cmake/VELK/VELKConfig.cmake"
    "${LIBDIR}/cmake/VELK/VELKConfigVersion.cmake"
    "${LIBDIR}/cmake/VELK/VELKTargets.cmake"
    "${LIBDIR}/pkgconfig/velk.pc"
    "${DATADIR}/velk/fortran/velk.f90"
    "${DATADIR}/doc/velk/LICENSE")
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ "${PREFIX}/${LIBDIR}/pkgconfig/velk.pc" pc)
if(NOT pc MATCHES "\nLicense: MIT\n")
  message(FATAL_ERROR "velk.pc does not name the licence:\n${pc}")
endif()
file(READ "${PREFIX}/${LIBDIR}/cmake/VELK/VELKConfig.cmake" config)
if(NOT config MATCHES "set\\(VELK_LICENSE \"MIT\"\\)")
  message(FATAL_ERROR "VELKConfig.cmake does not name the licence")
endif()
if(NOT pc MATCHES "prefix=${PREFIX}\n")
  message(FATAL_ERROR "velk.pc does not name the install prefix ${PREFIX}:\n${pc}")
endif()
