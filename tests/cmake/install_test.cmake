# `cmake --install` of the build into a DESTDIR, stripped, with the prefix /usr that the broker's
# unit names: it holds exactly the programs, the pinned manager and the unit; the unit's ExecStart
# and every other path it names below the prefix are there; the paths it names elsewhere are the
# ones systemd, the installer or the broker make; and the installed programs find their manager
# where they look for it, with the digest they pin.
# Run by CTest: cmake -DQOR_BUILD_DIR=<build> -DQOR_PIN_HEADER=<manager_pin.hpp> -DQOR_DESKTOP=ON|OFF
#   -DQOR_WORK_DIR=<scratch> -P install_test.cmake
cmake_minimum_required(VERSION 3.25)
set(root ${QOR_WORK_DIR}/root)
set(prefix /usr)
file(REMOVE_RECURSE ${QOR_WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --install ${QOR_BUILD_DIR}
                        --prefix ${prefix} --strip
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${out}")
endif()

# Exactly what a release needs; development content stays out.
set(expected usr/lib/systemd/system/aiqorvane-runtime-broker.service usr/libexec/qor-runtime-broker
             usr/libexec/qor-volume-attach usr/share/qorvane/runtime-manager/qorruntime-manager)
if(QOR_DESKTOP)
  list(APPEND expected usr/bin/qorvane)
endif()
list(SORT expected)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  message(SEND_ERROR "the install holds ${installed}, not ${expected}")
endif()

# The unit's ExecStart, with the client group filled in as systemd would: the installed broker
# takes that command line (it then fails only for want of the service manager's socket).
set(unit_file ${root}${prefix}/lib/systemd/system/aiqorvane-runtime-broker.service)
file(READ ${unit_file} unit)
if(NOT unit MATCHES "\nExecStart=([^ \n]+) ([^\n]*)\n")
  message(FATAL_ERROR "the installed unit has no ExecStart")
endif()
set(exec_start ${CMAKE_MATCH_1})
string(REPLACE "\${AIQORVANE_CLIENT_GID}" "1000" exec_args "${CMAKE_MATCH_2}")
separate_arguments(exec_args UNIX_COMMAND "${exec_args}")
if(NOT exec_start STREQUAL "${prefix}/libexec/qor-runtime-broker")
  message(SEND_ERROR "the unit starts ${exec_start}, not the installed broker")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=NOTIFY_SOCKET QORVANE_ROOT=${QOR_WORK_DIR}/service-root
                        ${root}${exec_start} ${exec_args}
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT err MATCHES "^Could not connect the runtime broker to the service manager: ")
  message(SEND_ERROR "the unit's ExecStart from the install: exit ${status}, ${err}")
endif()

# Every path the unit names: below the prefix it was installed; elsewhere it is one that others
# make, each for its reason. A path the unit comes to name anew must find its place here.
set(made_elsewhere
    /etc/aiqorvane/runtime-broker.env        # written by the installer: the client group's id
    /run/aiqorvane                           # RuntimeDirectory=
    /run/aiqorvane/runtime-broker.v1.sock    # the broker's socket in it
    /var/lib/aiqorvane-broker                # StateDirectory=
    /var/lib/aiqorvane-protector             # StateDirectory=
    /var/lib/aiqorvane/rv)                   # the data root's mount folder, which the broker makes
string(REGEX MATCHALL "/(usr|etc|run|var|opt|lib|srv|home)(/[A-Za-z0-9_.-]+)*" named "${unit}")
list(REMOVE_DUPLICATES named)
foreach(path ${named})
  string(REGEX REPLACE "\\.$" "" path "${path}")
  if(path MATCHES "^${prefix}/")
    if(NOT EXISTS ${root}${path})
      message(SEND_ERROR "the unit names ${path}, which the install lacks")
    endif()
  elseif(NOT path IN_LIST made_elsewhere)
    message(SEND_ERROR "the unit names ${path}, which neither the install nor anyone known makes")
  endif()
endforeach()

# The manager in the resource folder beside both program folders is the one the build pinned.
file(STRINGS ${QOR_PIN_HEADER} pin_line REGEX "kManagerSha256 = \"[0-9a-f]+\"")
string(REGEX MATCH "\"([0-9a-f]+)\"" pin "${pin_line}")
set(pin "${CMAKE_MATCH_1}")
file(SHA256 ${root}${prefix}/share/qorvane/runtime-manager/qorruntime-manager installed_digest)
if(NOT installed_digest STREQUAL pin)
  message(SEND_ERROR "the installed manager's digest ${installed_digest} is not the pinned ${pin}")
endif()

# The installed broker verifies that manager before anything else: over an empty root its start
# gets as far as the runtime volume's manifest.
file(MAKE_DIRECTORY ${QOR_WORK_DIR}/portable)
execute_process(COMMAND ${CMAKE_COMMAND} -E env QORVANE_ROOT=${QOR_WORK_DIR}/portable
                        ${root}${prefix}/libexec/qor-runtime-broker --console
                WORKING_DIRECTORY ${QOR_WORK_DIR} RESULT_VARIABLE status ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 1 OR NOT err MATCHES "^Runtime broker startup failed: Could not read runtime-volume manifest")
  message(SEND_ERROR "the installed broker did not get past its manager: exit ${status}, ${err}")
endif()

# So does the installed desktop program's bootstrap, which then looks for the runtime volume. A
# sanitizer build's manager is larger than the program accepts (16 MiB): the bootstrap then stops
# at the manager's check, as it must.
if(QOR_DESKTOP)
  file(SIZE ${root}${prefix}/share/qorvane/runtime-manager/qorruntime-manager manager_bytes)
  set(bootstrap_err "[runtime-bootstrap] The required system runtime volume is missing.\n")
  if(manager_bytes GREATER 16777216)
    set(bootstrap_err "[runtime-bootstrap] AI Qor Studio's runtime manager is redirected or invalid. Repair or reinstall the app.\n")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QORVANE_ROOT=${QOR_WORK_DIR}/portable
                          ${root}${prefix}/bin/qorvane --bootstrap-bundled-runtimes
                  WORKING_DIRECTORY ${QOR_WORK_DIR} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 60)
  if(NOT status EQUAL 1 OR NOT err STREQUAL bootstrap_err)
    message(SEND_ERROR "the installed desktop program did not get past its manager: exit ${status}, ${err}")
  endif()
endif()
