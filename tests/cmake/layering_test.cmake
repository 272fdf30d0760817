# The layering check refuses each include that goes the wrong way, and passes a tree without one.
# Run by CTest: cmake -DQOR_SOURCE_DIR=<repository> -DQOR_WORK_DIR=<scratch folder> -P layering_test.cmake
cmake_minimum_required(VERSION 3.25)
set(check ${QOR_SOURCE_DIR}/cmake/check_layers.cmake)

# check_tree(NAME FILE TEXT EXPECTED): a tree of one well-behaved file and FILE holding TEXT;
# EXPECTED is the message the check must fail with, or empty when it must pass.
function(check_tree name file text expected)
  set(root ${QOR_WORK_DIR}/${name})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/src/app/engine/engine.hpp "#pragma once\n#include \"core/result.hpp\"\n#include <curl/curl.h>\n")
  file(WRITE ${root}/src/${file} "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DQOR_SOURCE_DIR=${root} -P ${check}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}")
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: the check failed a good tree: ${out}")
    endif()
  elseif(status EQUAL 0)
    message(SEND_ERROR "${name}: the check passed")
  else()
    string(FIND "${out}" "${expected}" at)
    if(at LESS 0)
      message(SEND_ERROR "${name}: expected \"${expected}\" in: ${out}")
    endif()
  endif()
endfunction()

check_tree(good app/main/main.cpp
           "#include \"app/engine/engine.hpp\"\n#include \"app/shell/shell.hpp\"\n#include <vector>\n" "")
check_tree(core_uses_engine core/bad.cpp "#include \"app/engine/engine.hpp\"\n"
           "src/core/bad.cpp: includes \"app/engine/engine.hpp\", but core may not use app/engine")
check_tree(shell_uses_engine app/shell/bad.hpp "#pragma once\n  #  include \"app/engine/engine.hpp\"\n"
           "src/app/shell/bad.hpp: includes \"app/engine/engine.hpp\", but app/shell may not use app/engine")
check_tree(shell_uses_studio app/shell/bad.cpp "#include \"app/studio/queue_commands.hpp\"\n"
           "but app/shell may not use app/studio")
check_tree(platform_uses_store platform/bad.cpp "#include \"store/layout.hpp\"\n"
           "but platform may not use store")
# A subfolder is checked as the folder of its library.
check_tree(subfolders_use_their_library formats/model/good.cpp
           "#include \"formats/archive/package_file.hpp\"\n#include \"platform/zip/zip_reader.hpp\"\n" "")
check_tree(platform_subfolder_uses_formats platform/zip/bad.cpp "#include \"formats/runtime/runtime_manifest.hpp\"\n"
           "src/platform/zip/bad.cpp: includes \"formats/runtime/runtime_manifest.hpp\", but platform may not use formats")
check_tree(formats_uses_webkit formats/bad.cpp "#include <webkit2/webkit2.h>\n"
           "src/formats/bad.cpp: includes <webkit2/webkit2.h>, which only app/webview, testhooks may include")
check_tree(core_uses_gtk core/bad.cpp "#include <gtk/gtk.h>\n" "includes <gtk/gtk.h>, which only")
check_tree(core_uses_curl core/bad.cpp "#include <curl/curl.h>\n"
           "includes <curl/curl.h>, which only app/engine may include")
check_tree(shipped_code_uses_hooks app/webview/bad.cpp "#include \"testhooks/fake_shell.hpp\"\n"
           "but app/webview may not use testhooks")
check_tree(unknown_include app/shell/bad.cpp "#include \"nowhere/x.hpp\"\n"
           "src/app/shell/bad.cpp: \"nowhere/x.hpp\" is in no folder of the table")
check_tree(unknown_folder gadgets/x.cpp "int x;\n" "src/gadgets/x.cpp: its folder has no row in cmake/layers.cmake")
