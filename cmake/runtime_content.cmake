# The runtime content a build pins: the publisher key of the runtime packages and the runtime
# volume, the bundled runtime set and the runtime volume release, compiled into the runtime broker
# and qorvane through the header of the interface library qor_runtime_content
# (#include "runtime_content/runtime_content.hpp").
#
# A development build (the default) makes its own content with a key of its own in devkit/ at build
# time. A release build (-DQOR_RUNTIME_CONTENT=release) takes the three published files named by
# QOR_RUNTIME_PUBLISHER_KEY, QOR_BUNDLED_RUNTIME_SET and QOR_RUNTIME_VOLUME_RELEASE, refuses to
# configure without them, and makes and trusts no development key.
set(QOR_RUNTIME_CONTENT "development" CACHE STRING
    "Runtime content to pin: development (made in devkit/ at build time) or release (published files)")
set_property(CACHE QOR_RUNTIME_CONTENT PROPERTY STRINGS development release)
set(QOR_RUNTIME_PUBLISHER_KEY "" CACHE FILEPATH
    "Release builds: the runtime publisher's armored Ed25519 public key (QORRUNTIME-ED25519-PUBLIC-V1)")
set(QOR_BUNDLED_RUNTIME_SET "" CACHE FILEPATH "Release builds: the bundled runtime set (1,350 bytes of JSON)")
set(QOR_RUNTIME_VOLUME_RELEASE "" CACHE FILEPATH "Release builds: the runtime volume release (JSON)")

include(${CMAKE_CURRENT_LIST_DIR}/runtime_content_header.cmake)
set(QOR_RUNTIME_CONTENT_HEADER ${CMAKE_BINARY_DIR}/generated/runtime_content/runtime_content.hpp)
add_library(qor_runtime_content INTERFACE)
target_include_directories(qor_runtime_content INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Reads a release file, refusing what is plainly not the named document.
function(qor_release_runtime_file option out_var)
  set(file "${${option}}")
  if(file STREQUAL "")
    message(FATAL_ERROR "A release build (QOR_RUNTIME_CONTENT=release) pins published runtime content and "
                        "makes none of its own: set ${option} to the published file "
                        "(QOR_RUNTIME_PUBLISHER_KEY, QOR_BUNDLED_RUNTIME_SET and QOR_RUNTIME_VOLUME_RELEASE "
                        "are all required).")
  endif()
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${option}: no such file: ${file}")
  endif()
  file(READ "${file}" text)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

if(QOR_RUNTIME_CONTENT STREQUAL "release")
  qor_release_runtime_file(QOR_RUNTIME_PUBLISHER_KEY key_text)
  qor_release_runtime_file(QOR_BUNDLED_RUNTIME_SET set_text)
  qor_release_runtime_file(QOR_RUNTIME_VOLUME_RELEASE release_text)
  string(REPLACE "\r\n" "\n" key_lf "${key_text}")
  if(NOT key_lf MATCHES "^QORRUNTIME-ED25519-PUBLIC-V1\n[A-Za-z0-9+/]+=\n$")
    message(FATAL_ERROR "QOR_RUNTIME_PUBLISHER_KEY is not an armored Ed25519 public key "
                        "(the line QORRUNTIME-ED25519-PUBLIC-V1, then 44 characters of base64)")
  endif()
  string(LENGTH "${key_lf}" key_length)
  if(NOT key_length EQUAL 74)
    message(FATAL_ERROR "QOR_RUNTIME_PUBLISHER_KEY is not an armored Ed25519 public key (74 characters)")
  endif()
  # A key this build folder made for development never becomes a release's trusted publisher.
  set(development_key ${CMAKE_BINARY_DIR}/devkit/runtime-content/publisher.pub)
  if(EXISTS ${development_key})
    file(READ ${development_key} development_text)
    string(REPLACE "\r\n" "\n" development_text "${development_text}")
    if(development_text STREQUAL key_lf)
      message(FATAL_ERROR "QOR_RUNTIME_PUBLISHER_KEY is this build folder's development key, which a "
                          "release build never trusts")
    endif()
  endif()
  string(LENGTH "${set_text}" set_length)
  if(NOT set_length EQUAL 1350)
    message(FATAL_ERROR "QOR_BUNDLED_RUNTIME_SET is ${set_length} bytes; the bundled runtime set is 1350")
  endif()
  if(NOT release_text MATCHES "\"qor-system-runtime-volume-release\"")
    message(FATAL_ERROR "QOR_RUNTIME_VOLUME_RELEASE is not a runtime volume release")
  endif()
  qor_write_runtime_content_header("${QOR_RUNTIME_PUBLISHER_KEY}" "${QOR_BUNDLED_RUNTIME_SET}"
                                   "${QOR_RUNTIME_VOLUME_RELEASE}" "${QOR_RUNTIME_CONTENT_HEADER}" OFF)
elseif(NOT QOR_RUNTIME_CONTENT STREQUAL "development")
  message(FATAL_ERROR "QOR_RUNTIME_CONTENT is development or release, not ${QOR_RUNTIME_CONTENT}")
endif()
