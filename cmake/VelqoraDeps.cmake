# Header-only libraries serve both builds; compiled ones differ per build.
add_library(velqora_deps INTERFACE)
target_compile_definitions(velqora_deps INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)
find_package(Threads REQUIRED)
target_link_libraries(velqora_deps INTERFACE Threads::Threads)

if(WIN32)
  # Only the header folders of the header-only libraries, never the whole Linux include folder.
  set(VELQORA_HEADER_LINKS ${CMAKE_BINARY_DIR}/linux-headers)
  file(MAKE_DIRECTORY ${VELQORA_HEADER_LINKS})
  foreach(dir nlohmann spdlog fmt boost)
    if(NOT EXISTS ${VELQORA_HEADER_LINKS}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${VELQORA_HEADER_LINKS}/${dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(velqora_deps SYSTEM INTERFACE ${VELQORA_HEADER_LINKS})
  target_compile_definitions(velqora_deps INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  target_link_options(velqora_deps INTERFACE -static -static-libgcc -static-libstdc++)
  # gzip of the page's payloads: the static zlib of libz-mingw-w64-dev. Winsock: the loopback
  # servers of the window (Asio).
  find_library(VELQORA_MINGW_ZLIB NAMES libz.a z REQUIRED)
  # Ed25519 and SHA-256 of the updates: the static libgcrypt of libgcrypt-mingw-w64-dev (Debian
  # has no MinGW OpenSSL), so no library is loaded at run time.
  find_library(VELQORA_MINGW_GCRYPT NAMES libgcrypt.a REQUIRED)
  find_library(VELQORA_MINGW_GPG_ERROR NAMES libgpg-error.a REQUIRED)
  target_link_libraries(velqora_deps INTERFACE ${VELQORA_MINGW_ZLIB} ${VELQORA_MINGW_GCRYPT}
    ${VELQORA_MINGW_GPG_ERROR} ws2_32 mswsock)
else()
  if(VELQORA_STATIC_CRYPTO)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    set(ZLIB_USE_STATIC_LIBS ON)
  endif()
  find_package(OpenSSL REQUIRED)
  find_package(ZLIB REQUIRED)
  target_link_libraries(velqora_deps INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
  target_compile_definitions(velqora_deps INTERFACE VELQORA_HTTPS_OPENSSL)
endif()
