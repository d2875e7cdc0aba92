# The release identity as the build needs it: APP_VERSION as the program compiles it in
# (velqora/base/config.hpp), checked against the release form, with the four 16-bit numbers of a
# Windows version resource. Sets VELQORA_APP_VERSION, VELQORA_FILE_VERSION ("a,b,c,d"),
# VELQORA_FILE_FLAGS and VELQORA_ICON_FILE.
file(READ ${CMAKE_SOURCE_DIR}/velqora/base/config.hpp velqora_config)
if(NOT velqora_config MATCHES "APP_VERSION = \"([^\"]*)\"")
  message(FATAL_ERROR "APP_VERSION not found in velqora/base/config.hpp")
endif()
set(VELQORA_APP_VERSION ${CMAKE_MATCH_1})
set(velqora_d3 "[0-9][0-9]?[0-9]?")
if(NOT VELQORA_APP_VERSION MATCHES
   "^(${velqora_d3})\\.(${velqora_d3})\\.(${velqora_d3})(-(alpha|beta|rc)\\.([0-9][0-9]?[0-9]?[0-9]?[0-9]?))?$")
  message(FATAL_ERROR "APP_VERSION ${VELQORA_APP_VERSION} is not a release version")
endif()
set(velqora_major ${CMAKE_MATCH_1})
set(velqora_minor ${CMAKE_MATCH_2})
set(velqora_patch ${CMAKE_MATCH_3})
set(velqora_stage_name "${CMAKE_MATCH_5}")
set(velqora_n "${CMAKE_MATCH_6}")
# The order key's stage (alpha 1, beta 2, rc 3, plain release 4) and N share the fourth number as
# stage * 10000 + N, which keeps Windows' version order the same as the release order while N
# stays below 10000.
set(velqora_stage 4)
set(velqora_stages alpha beta rc)
if(velqora_stage_name)
  list(FIND velqora_stages ${velqora_stage_name} velqora_stage)
  math(EXPR velqora_stage "${velqora_stage} + 1")
else()
  set(velqora_n 0)
endif()
if(velqora_n GREATER 9999)
  message(FATAL_ERROR "APP_VERSION ${VELQORA_APP_VERSION} does not fit a Windows version resource")
endif()
math(EXPR velqora_fourth "${velqora_stage} * 10000 + ${velqora_n}")
set(VELQORA_FILE_VERSION "${velqora_major},${velqora_minor},${velqora_patch},${velqora_fourth}")
if(velqora_stage EQUAL 4)
  set(VELQORA_FILE_FLAGS 0)
else()
  set(VELQORA_FILE_FLAGS VS_FF_PRERELEASE)
endif()
set(VELQORA_ICON_FILE ${CMAKE_SOURCE_DIR}/assets/icon.ico)
