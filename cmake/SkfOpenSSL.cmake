# libcrypto as the target skf::openssl.
# A native build, and a build on Windows itself, find the installed OpenSSL. The cross build has no
# MinGW build of OpenSSL to find, so it imports the standard libcrypto-3-x64.dll (SkfOpenSSLCross).
add_library(skf_openssl INTERFACE)
add_library(skf::openssl ALIAS skf_openssl)
if(CMAKE_CROSSCOMPILING AND WIN32)
  include(SkfOpenSSLCross)
  target_link_libraries(skf_openssl INTERFACE skf_openssl_import)
else()
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
  target_link_libraries(skf_openssl INTERFACE OpenSSL::Crypto)
endif()
