# What `cmake --install` adds beside the library and its header: a CMake
# package (find_package(VELK) gives the imported target VELK::VELK), a
# pkg-config file (velk.pc) and the source of the Fortran interface module.
include(CMakePackageConfigHelpers)

set(VELK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/VELK"
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")

install(EXPORT VELKTargets
  NAMESPACE VELK::
  FILE VELKTargets.cmake
  DESTINATION ${VELK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VELKConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VELKConfig.cmake
  INSTALL_DESTINATION ${VELK_INSTALL_CMAKEDIR})
# The soname carries the major version, so any release with the same major
# version is a drop-in replacement.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VELKConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VELKConfig.cmake ${PROJECT_BINARY_DIR}/VELKConfigVersion.cmake
  DESTINATION ${VELK_INSTALL_CMAKEDIR})

# velk.pc names the prefix, which `cmake --install --prefix` may change after
# configuring: everything else is filled in now, the prefix at install time.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VELK_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(VELK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(VELK_PC_PREFIX "@VELK_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/velk.pc.in ${PROJECT_BINARY_DIR}/velk.pc.in @ONLY)
install(CODE "
  set(VELK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/velk.pc.in\" \"${PROJECT_BINARY_DIR}/velk.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/velk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velk)

# Fortran modules (.mod) are specific to one compiler release, so the module
# is installed as source for the host program to compile with its own.
install(FILES ${PROJECT_SOURCE_DIR}/bindings/fortran/velk.f90
  DESTINATION ${CMAKE_INSTALL_DATADIR}/velk/fortran)
