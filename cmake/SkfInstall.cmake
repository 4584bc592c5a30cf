# What `cmake --install` gives a host: bin/skf.dll, lib/skf.dll.a, include/skf/*.h and the CMake
# package skf (lib/cmake/skf) with the imported target skf::skf. The DLL's own install rule is
# beside its target; nothing of the tests, the simulated machine or the OpenSSL bridge is installed.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/skf DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/skf)
install(EXPORT skfTargets NAMESPACE skf:: DESTINATION ${package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/skfConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/skfConfig.cmake INSTALL_DESTINATION ${package_dir})
# A host asking for 1.x takes any later 1.y; a 32-bit host is refused, as the DLL is x86-64.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/skfConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/skfConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/skfConfigVersion.cmake
  DESTINATION ${package_dir})
