# qor_dev_resources(TARGET): lays out a development resource folder where TARGET looks for its
# resources (<folder of the program>/../share/qorvane), so that the program run from the build tree
# starts the stand-in engine: runtime/python-arm64/python.exe, a launcher for the system Python,
# runtime/target/qorvane/app.py, a copy of devkit/engine/app.py, and the stand-in model package
# publisher runtime/scripts/install-model-package.py.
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

  set(engine_source ${PROJECT_SOURCE_DIR}/devkit/engine/app.py)
  set(engine_copy ${runtime}/target/qorvane/app.py)
  add_custom_command(OUTPUT ${engine_copy}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${engine_source} ${engine_copy}
                     DEPENDS ${engine_source}
                     COMMENT "Copying the stand-in engine into the development resource folder")
  set(publisher_source ${PROJECT_SOURCE_DIR}/devkit/runtime/scripts/install-model-package.py)
  set(publisher_copy ${runtime}/scripts/install-model-package.py)
  add_custom_command(OUTPUT ${publisher_copy}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${publisher_source} ${publisher_copy}
                     DEPENDS ${publisher_source}
                     COMMENT "Copying the stand-in model package publisher into the development resource folder")
  add_custom_target(${target}_dev_resources ALL DEPENDS ${engine_copy} ${publisher_copy})
  add_dependencies(${target} ${target}_dev_resources)
endfunction()
