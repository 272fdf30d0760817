# qor_dev_resources(TARGET): lays out a development resource folder where TARGET looks for its
# resources (<folder of the program>/../share/qorvane), so that the program run from the build tree
# starts the stand-in engine: runtime/python-arm64/python.exe, a launcher for the system Python,
# runtime/target/qorvane/, the stand-in engine's app.py (its modules pinned) and package, and the
# stand-in model package publisher runtime/scripts/install-model-package.py. A development build
# adds the stand-in LoRA converters: runtime/python-arm64-torch/python.exe, the same launcher, and
# in runtime/scripts/ devkit/converter/stand_in_converter.py under each family's script name beside
# the layouts that "qor-lora-devkit layouts" writes (lora-factor-layouts.json).
include(${CMAKE_CURRENT_LIST_DIR}/stand_in_engine.cmake)

function(qor_dev_resources target)
  get_target_property(program_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT program_dir)
    set(program_dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  cmake_path(SET runtime NORMALIZE "${program_dir}/../share/qorvane/runtime")

  qor_find_system_python()
  configure_file(${PROJECT_SOURCE_DIR}/devkit/runtime/python-launcher.sh.in ${runtime}/python-arm64/python.exe
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)

  # Laid out by the engine's own tool, which pins every module's digest into app.py: the engine
  # build id then changes with any of them.
  list(TRANSFORM QOR_ENGINE_FILES PREPEND ${runtime}/target/qorvane/ OUTPUT_VARIABLE engine_copies)
  list(TRANSFORM QOR_ENGINE_FILES PREPEND ${QOR_ENGINE_SOURCE_DIR}/ OUTPUT_VARIABLE engine_sources)
  add_custom_command(OUTPUT ${engine_copies}
                     COMMAND ${QOR_SYSTEM_PYTHON3} -B ${QOR_ENGINE_SOURCE_DIR}/standin/build_id.py
                             ${QOR_ENGINE_SOURCE_DIR} ${runtime}/target/qorvane
                     DEPENDS ${engine_sources}
                     COMMENT "Laying out the stand-in engine in the development resource folder"
                     VERBATIM)
  set(publisher_source ${PROJECT_SOURCE_DIR}/devkit/runtime/scripts/install-model-package.py)
  set(publisher_copy ${runtime}/scripts/install-model-package.py)
  add_custom_command(OUTPUT ${publisher_copy}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${publisher_source} ${publisher_copy}
                     DEPENDS ${publisher_source}
                     COMMENT "Copying the stand-in model package publisher into the development resource folder")
  set(resources ${engine_copies} ${publisher_copy})
  if(QOR_RUNTIME_CONTENT STREQUAL "development")
    configure_file(${PROJECT_SOURCE_DIR}/devkit/runtime/python-launcher.sh.in ${runtime}/python-arm64-torch/python.exe
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
    set(converter_source ${PROJECT_SOURCE_DIR}/devkit/converter/stand_in_converter.py)
    foreach(name convert-flux2-klein-9b-lora.py convert-zimage-turbo-512-lora.py convert-krea2-lora.py)
      add_custom_command(OUTPUT ${runtime}/scripts/${name}
                         COMMAND ${CMAKE_COMMAND} -E copy_if_different ${converter_source} ${runtime}/scripts/${name}
                         DEPENDS ${converter_source}
                         COMMENT "Copying the stand-in LoRA converter ${name} into the development resource folder")
      list(APPEND resources ${runtime}/scripts/${name})
    endforeach()
    add_custom_command(OUTPUT ${runtime}/scripts/lora-factor-layouts.json
                       COMMAND qor-lora-devkit layouts ${runtime}/scripts/lora-factor-layouts.json
                       DEPENDS qor-lora-devkit
                       COMMENT "Writing the LoRA factor layouts of the stand-in converters")
    list(APPEND resources ${runtime}/scripts/lora-factor-layouts.json)
  endif()
  add_custom_target(${target}_dev_resources ALL DEPENDS ${resources})
  add_dependencies(${target} ${target}_dev_resources)
endfunction()
