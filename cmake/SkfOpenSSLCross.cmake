# The cross build imports libcrypto-3-x64.dll, the name of OpenSSL 3's DLL on Windows x64:
# headers staged from Debian's libssl-dev (both openssl/ folders, configured for LLP64), and an
# import library made by dlltool from cmake/libcrypto-3-x64.def, which lists what the library calls.
set(stage ${CMAKE_BINARY_DIR}/openssl)
file(MAKE_DIRECTORY ${stage}/include/openssl)
file(GLOB generic_headers /usr/include/openssl/*.h)
file(GLOB arch_headers /usr/include/x86_64-linux-gnu/openssl/*.h)
file(COPY ${generic_headers} ${arch_headers} DESTINATION ${stage}/include/openssl
  PATTERN configuration.h EXCLUDE)
# Debian configures for LP64 Linux; Windows x64 is LLP64. Written only when it changes, so that a
# new configure does not rebuild everything that includes OpenSSL.
file(READ /usr/include/x86_64-linux-gnu/openssl/configuration.h config)
string(REPLACE "#  undef SIXTY_FOUR_BIT\n" "#  define SIXTY_FOUR_BIT\n" config "${config}")
string(REPLACE "#  define SIXTY_FOUR_BIT_LONG" "#  undef SIXTY_FOUR_BIT_LONG" config "${config}")
file(CONFIGURE OUTPUT ${stage}/include/openssl/configuration.h CONTENT "${config}" @ONLY)

set(def ${CMAKE_CURRENT_LIST_DIR}/libcrypto-3-x64.def)
set(implib ${stage}/libcrypto-3-x64.dll.a)
add_custom_command(OUTPUT ${implib}
  COMMAND x86_64-w64-mingw32-dlltool --input-def ${def} --dllname libcrypto-3-x64.dll --output-lib ${implib}
  DEPENDS ${def} VERBATIM)
add_custom_target(skf_openssl_implib DEPENDS ${implib})

add_library(skf_openssl_import INTERFACE)
add_dependencies(skf_openssl_import skf_openssl_implib)
target_include_directories(skf_openssl_import SYSTEM INTERFACE ${stage}/include)
target_link_libraries(skf_openssl_import INTERFACE ${implib})
