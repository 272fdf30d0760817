# The broker's systemd unit: a notify service that stops its whole control group, names the
# client group on the broker's command line and has no mount namespace of its own; systemd-analyze accepts it with the built broker in
# place of the installed one, and the broker accepts the command line the unit gives it.
# Run by CTest: cmake -DQOR_SOURCE_DIR=<repository> -DQOR_BROKER=<built broker> -DQOR_WORK_DIR=<scratch>
#   -P broker_unit_test.cmake
cmake_minimum_required(VERSION 3.25)
set(unit_name aiqorvane-runtime-broker.service)
file(READ ${QOR_SOURCE_DIR}/packaging/${unit_name} unit)

foreach(line "Type=notify" "KillMode=control-group" "User=root" "EnvironmentFile=/etc/aiqorvane/runtime-broker.env"
             "ExecStart=/usr/libexec/qor-runtime-broker --client-sid S-1-22-2-\${AIQORVANE_CLIENT_GID}")
  string(FIND "${unit}" "\n${line}\n" at)
  if(at LESS 0)
    message(SEND_ERROR "the unit lacks the line: ${line}")
  endif()
endforeach()

# Nothing that gives the unit a mount namespace of its own: the runtime volume the broker mounts
# must reach the host.
foreach(setting PrivateTmp PrivateMounts PrivateDevices ProtectSystem ProtectHome ReadOnlyPaths ReadWritePaths
                InaccessiblePaths TemporaryFileSystem BindPaths BindReadOnlyPaths RootDirectory RootImage MountFlags)
  string(FIND "${unit}" "\n${setting}=" at)
  if(NOT at LESS 0)
    message(SEND_ERROR "the unit sets ${setting}=, which keeps the broker's mounts from the host")
  endif()
endforeach()

# The unit's command line with a group id filled in, as systemd expands it: the broker reads it
# without complaint (it then fails only for want of the service manager's socket).
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=NOTIFY_SOCKET QORVANE_ROOT=${QOR_WORK_DIR}/root
                        ${QOR_BROKER} --client-sid S-1-22-2-1000
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT err MATCHES "^Could not connect the runtime broker to the service manager: ")
  message(SEND_ERROR "the unit's command line: exit ${status}, ${err}")
endif()

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message("skipped: needs systemd-analyze to verify the unit")
  return()
endif()
file(REMOVE_RECURSE ${QOR_WORK_DIR}/unit)
string(REPLACE "/usr/libexec/qor-runtime-broker" "${QOR_BROKER}" local_unit "${unit}")
file(WRITE ${QOR_WORK_DIR}/unit/${unit_name} "${local_unit}")
execute_process(COMMAND ${SYSTEMD_ANALYZE} verify ${QOR_WORK_DIR}/unit/${unit_name}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(SEND_ERROR "systemd-analyze refuses the unit: ${out}")
endif()
