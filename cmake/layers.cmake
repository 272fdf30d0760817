# The allowed direction between the source folders, in one table. A row names a folder below src/
# and the folders whose headers its files may include and whose libraries it may link, besides its
# own. Lower folders never reach up: core <- platform <- formats <- store <- manager <- broker, and
# the desktop program on top, where only the composition root (app/main) knows every other folder.
# A folder with sources needs a row (a new folder adds its own). Checked twice: the build refuses
# a library that links against the table (qor_check_library_layers), and the CTest check "layering"
# (cmake/check_layers.cmake) fails on an #include that goes the wrong way.
#
# Works in a configured build and in script mode (cmake -P) alike.

set(QOR_LAYER_FOLDERS "")

# qor_layer(FOLDER [USES FOLDER...])
macro(qor_layer folder)
  list(APPEND QOR_LAYER_FOLDERS ${folder})
  set(QOR_LAYER_USES_${folder} ${ARGN})
  list(REMOVE_ITEM QOR_LAYER_USES_${folder} USES)
endmacro()

qor_layer(core)
qor_layer(platform        USES core)
qor_layer(formats         USES core platform)
qor_layer(store           USES core platform formats)
qor_layer(manager         USES core platform formats store testhooks/steps)
# The broker protocol and the bundled runtime set, shared with the desktop program's runtime client.
qor_layer(broker/protocol USES core platform)
# The broker engine: it takes what it pins from its caller, so tests and fuzz targets can give
# their own. It makes the writable store's registry and runtimes folder at its start as the store
# lays them out.
qor_layer(broker          USES core platform formats store broker/protocol)
# The broker program: the runtime content and the manager this build pins, and its entry.
qor_layer(broker/program  USES core platform broker broker/protocol runtime_content manager_pin)
# The runtime content a build pins, a header the build generates (cmake/runtime_content.cmake):
# included by the programs that pin it, the broker and the desktop program's runtime client.
qor_layer(runtime_content)
# The digest of the runtime manager the build ships, a header the build generates
# (cmake/manager_pin.cmake): the broker's pin and the desktop program's expected build digest.
qor_layer(manager_pin)
# The desktop program. The shell is the framework: router, responder, command table, window and
# app interfaces, workers, single instance, the close guard and the operation coordinator.
qor_layer(app/shell       USES core platform)
qor_layer(app/engine      USES core platform)
qor_layer(app/state       USES core platform)
qor_layer(app/studio      USES core platform formats app/shell app/engine)
qor_layer(app/loras       USES core platform formats app/shell app/engine app/state app/studio app/models)
qor_layer(app/conversion  USES core platform formats app/shell app/engine app/state app/studio app/loras)
qor_layer(app/models      USES core platform formats app/shell app/engine app/state)
# The runtime client: the operation tracker, the broker client (over the broker's protocol) and the
# launch catalog the engine bridge reads.
qor_layer(app/runtimes    USES core platform broker/protocol app/shell app/engine)
qor_layer(app/ui          USES core app/shell)
qor_layer(app/webview     USES core platform app/shell)
qor_layer(app/main        USES core platform formats store app/shell app/engine app/state app/loras
                               app/conversion app/models app/studio app/runtimes app/ui app/webview testhooks
                               manager_pin runtime_content)
# Test-only hooks; only the program's entry names them, and only in a build with QOR_TEST_HOOKS.
qor_layer(testhooks       USES core platform app/shell app/webview)
# The step hold, which the runtime manager's entry arms.
qor_layer(testhooks/steps USES core platform)

# System headers that only some folders may include (prefixes of the path in <...>): the window
# toolkit lives in the web-view host (and the window probes among the test hooks), the HTTP client
# in the engine link.
set(QOR_LAYER_HEADER_RULES window http)
set(QOR_LAYER_HEADERS_window gtk/ gdk/ glib gio/ gobject/ webkit2/ jsc/ libsoup/)
set(QOR_LAYER_HEADER_FOLDERS_window app/webview testhooks)
set(QOR_LAYER_HEADERS_http curl/)
set(QOR_LAYER_HEADER_FOLDERS_http app/engine)

# qor_layer_of(PATH OUT): the table's folder that holds PATH (relative to src/), the deepest one;
# empty when none does.
function(qor_layer_of path out)
  set(found "")
  foreach(folder ${QOR_LAYER_FOLDERS})
    string(LENGTH "${folder}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    string(LENGTH "${found}" found_length)
    if(head STREQUAL "${folder}/" AND length GREATER found_length)
      set(found ${folder})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# qor_layer_allows(FROM TO OUT): whether folder FROM may use folder TO.
function(qor_layer_allows from to out)
  if(from STREQUAL to OR to IN_LIST QOR_LAYER_USES_${from})
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# qor_check_library_layers(): at the end of configuring, every library made by qor_module links
# only the libraries its folder may use.
function(qor_check_library_layers)
  get_property(libraries GLOBAL PROPERTY QOR_LIBRARIES)
  set(problems "")
  foreach(library ${libraries})
    get_target_property(from ${library} QOR_FOLDER)
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${library} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${library} LINK_LIBRARIES)
    endif()
    foreach(dep ${deps})
      if(TARGET ${dep})
        get_target_property(to ${dep} QOR_FOLDER)
        if(to)
          qor_layer_allows(${from} ${to} allowed)
          if(NOT allowed)
            string(APPEND problems "\n  ${library} (src/${from}) links ${dep} (src/${to})")
          endif()
        endif()
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Libraries link against the direction in cmake/layers.cmake:${problems}")
  endif()
endfunction()
