# The Windows folder a user starts the program from, as `cmake --install` lays it out and the
# `package` target zips it (Velqora-<version>-win64.zip, one folder of that name inside):
#
#   Velqora.exe Velqora-Driver.exe Velqora-Recovery.exe   the program and its helper-role copies
#   iniciar.bat            starts Velqora.exe from this folder; it asks for elevation itself
#   iniciar_console.bat    the same in a console that stays open (elevated), for --help and errors
#   instalar.bat           says what this Windows lacks for the window, and where to get it
#   frontend/ assets/ tools/  installation data, read beside the executable
#   licenses/              the licences of what the executable is built from, and of the fonts
#
# tests/packaging/check_installation.py holds an installed folder to exactly this list.
if(NOT WIN32)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/VelqoraRelease.cmake)

install(TARGETS velqora RUNTIME DESTINATION .)
install(PROGRAMS $<TARGET_FILE_DIR:velqora>/Velqora-Driver.exe $<TARGET_FILE_DIR:velqora>/Velqora-Recovery.exe
  DESTINATION .)

# The batch files go out with CRLF line ends whatever the checkout made of them.
set(VELQORA_BATCH_FILES iniciar.bat iniciar_console.bat instalar.bat)
foreach(batch ${VELQORA_BATCH_FILES})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/${batch} ${CMAKE_BINARY_DIR}/packaging/${batch}
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${batch} DESTINATION .)
endforeach()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/frontend/ DESTINATION frontend)
# The artwork's generator and its notes stay in the checkout.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/ DESTINATION assets
  PATTERN make-artwork.sh EXCLUDE PATTERN README.md EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/ DESTINATION tools PATTERN .gitkeep EXCLUDE)

# Licences: the header-only libraries and the MinGW-w64 runtime, C++ library and zlib linked into
# the executable, as Debian ships their terms; and the two fonts.
set(VELQORA_LICENSE_DIR ${CMAKE_BINARY_DIR}/licenses)
file(MAKE_DIRECTORY ${VELQORA_LICENSE_DIR})
function(velqora_debian_license name package)
  set(source /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "No licence for ${name}: ${source} is missing (run cmake/setup-debian.sh)")
  endif()
  configure_file(${source} ${VELQORA_LICENSE_DIR}/${name}.txt COPYONLY)
endfunction()
velqora_debian_license(nlohmann-json nlohmann-json3-dev)
velqora_debian_license(spdlog libspdlog-dev)
velqora_debian_license(fmt libfmt-dev)
velqora_debian_license(zlib libz-mingw-w64-dev)
velqora_debian_license(mingw-w64-runtime mingw-w64-x86-64-dev)
velqora_debian_license(gcc-runtime gcc-mingw-w64-x86-64-posix-runtime)
# Boost's Debian file lists every library of the distribution (2 MB); its one licence text is
# the Boost Software License stanza.
file(GLOB velqora_boost_copyright /usr/share/doc/libboost1.*-dev/copyright)
list(SORT velqora_boost_copyright)
list(POP_BACK velqora_boost_copyright velqora_boost_newest)
set(velqora_boost_copyright ${velqora_boost_newest})
if(NOT velqora_boost_copyright)
  message(FATAL_ERROR "No licence for Boost: /usr/share/doc/libboost1.*-dev/copyright is missing")
endif()
file(READ ${velqora_boost_copyright} velqora_boost_text)
string(FIND "${velqora_boost_text}" " Boost Software License - Version 1.0" velqora_bsl_start)
if(velqora_bsl_start LESS 0)
  message(FATAL_ERROR "No Boost Software License text in ${velqora_boost_copyright}")
endif()
string(SUBSTRING "${velqora_boost_text}" ${velqora_bsl_start} -1 velqora_bsl)
string(FIND "${velqora_bsl}" "\n\n" velqora_bsl_end)
string(SUBSTRING "${velqora_bsl}" 0 ${velqora_bsl_end} velqora_bsl)
file(CONFIGURE OUTPUT ${VELQORA_LICENSE_DIR}/boost.txt CONTENT "@velqora_bsl@\n" @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/assets/fonts/LICENSE-inter.txt ${VELQORA_LICENSE_DIR}/font-inter.txt COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/assets/fonts/LICENSE-sora.txt ${VELQORA_LICENSE_DIR}/font-sora.txt COPYONLY)
install(DIRECTORY ${VELQORA_LICENSE_DIR}/ DESTINATION licenses)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Velqora)
set(CPACK_PACKAGE_VENDOR Velqora)
set(CPACK_PACKAGE_VERSION ${VELQORA_APP_VERSION})
set(CPACK_PACKAGE_FILE_NAME Velqora-${VELQORA_APP_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
