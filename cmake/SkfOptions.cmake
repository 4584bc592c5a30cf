# Compiler settings shared by every target of the project.
add_library(skf_options INTERFACE)
target_compile_options(skf_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wcast-align -Wformat=2 -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
target_compile_definitions(skf_options INTERFACE
  # The buffer ciphers call the DES and AES block functions, which OpenSSL 3 marks deprecated.
  OPENSSL_SUPPRESS_DEPRECATED)

if(WIN32)
  target_compile_definitions(skf_options INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
  # One self-contained binary: no MinGW runtime DLL beside the product or the tests.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

if(SKF_SANITIZE)
  target_compile_options(skf_options INTERFACE -fsanitize=${SKF_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(skf_options INTERFACE -fsanitize=${SKF_SANITIZE})
endif()
