# GoogleTest for both builds, and skf_add_test(), the one way a test executable is declared.
if(CMAKE_CROSSCOMPILING)
  # Debian ships GoogleTest's sources; the cross build compiles them with the MinGW compiler.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

# skf_add_test(NAME SOURCES... LIBS...): one executable, one CTest entry. Under the cross build
# CTest runs it through CMAKE_CROSSCOMPILING_EMULATOR (Wine).
function(skf_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main skf_options)
  if(CMAKE_CROSSCOMPILING AND TARGET skf_openssl_bridge)
    # Under Wine the tests reach OpenSSL through the bridge DLL.
    add_dependencies(${name} skf_openssl_bridge)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
