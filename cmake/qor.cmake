# qor_module(NAME [EXCLUDE FILE...] [DEPS ...]): one static library per source folder, from every
# .cpp in it but the excluded ones (a program's entry kept beside its library). A sub-folder with a
# CMakeLists.txt of its own is a module of its own and left out. The library's folder is recorded
# for the layering check of cmake/layers.cmake.
function(qor_module name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  file(GLOB_RECURSE nested LIST_DIRECTORIES false ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${nested})
    get_filename_component(sub ${list_file} DIRECTORY)
    foreach(src ${srcs})
      string(FIND "${src}" "${sub}/" at)
      if(at EQUAL 0)
        list(REMOVE_ITEM srcs ${src})
      endif()
    endforeach()
  endforeach()
  if(srcs)
    add_library(qor_${name} STATIC ${srcs})
    set_target_properties(qor_${name} PROPERTIES UNITY_BUILD ${QOR_UNITY} UNITY_BUILD_BATCH_SIZE ${QOR_UNITY_BATCH})
    target_include_directories(qor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qor_${name} PUBLIC ${ARG_DEPS})
    if(QOR_FUZZ)
      # Coverage for libFuzzer; the programs other than the fuzz targets leave its calls to the
      # sanitizer runtime.
      target_compile_options(qor_${name} PRIVATE -fsanitize=fuzzer-no-link
                             -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage-ignorelist.txt)
    endif()
  else()
    add_library(qor_${name} INTERFACE)
    target_include_directories(qor_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qor_${name} INTERFACE ${ARG_DEPS})
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(qor_${name} PROPERTIES QOR_FOLDER ${folder})
  set_property(GLOBAL APPEND PROPERTY QOR_LIBRARIES qor_${name})
endfunction()

# qor_tests(MODULE [DEPS ...]): one GoogleTest binary per module, from tests/MODULE/*.cpp.
# LOCK names a CTest resource that the binary's tests hold one at a time. A test file that uses the
# test hooks (includes "testhooks/...") joins only a build that has them (QOR_TEST_HOOKS).
function(qor_tests module)
  cmake_parse_arguments(ARG "" "LOCK" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${module}/*.cpp)
  set(links_hooks FALSE)
  foreach(src ${srcs})
    file(STRINGS ${src} includes_hooks REGEX "#include \"testhooks/" LIMIT_COUNT 1)
    if(includes_hooks AND NOT TARGET qor_test_hooks)
      list(REMOVE_ITEM srcs ${src})
    elseif(includes_hooks)
      set(links_hooks TRUE)
    endif()
  endforeach()
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" target ${module})
  add_executable(qor_${target}_tests ${srcs})
  target_include_directories(qor_${target}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qor_${target}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(qor_${target}_tests PROPERTIES UNITY_BUILD ${QOR_UNITY} UNITY_BUILD_BATCH_SIZE ${QOR_UNITY_BATCH})
  # The test code itself is compiled unoptimised, in half the time; the libraries it tests keep
  # the build's optimisation.
  target_compile_options(qor_${target}_tests PRIVATE -O0)
  if(links_hooks)
    target_link_libraries(qor_${target}_tests PRIVATE qor_test_hooks)
  endif()
  # Tests that run a built program find it below the build folder.
  set(environment "QOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(lock)
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  if(QOR_SANITIZE)
    # A sanitized program takes a quarter to half a second to start: the binary runs its tests in
    # four shards of one process each instead of one process per test.
    foreach(shard RANGE 0 3)
      add_test(NAME qor_${target}_tests.shard${shard} COMMAND qor_${target}_tests)
      set_tests_properties(qor_${target}_tests.shard${shard} PROPERTIES ${lock} ENVIRONMENT
                           "${environment};GTEST_TOTAL_SHARDS=4;GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    # Listing the tests takes a fraction of a second, but on a small machine busy with a build it
    # was seen to pass the default 5 s and fail the whole run.
    gtest_discover_tests(qor_${target}_tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120
                         PROPERTIES ${lock} ENVIRONMENT "${environment}")
  endif()
endfunction()

# qor_fuzz(NAME SOURCE RUNS [DEPS ...]): a libFuzzer target run by CTest for a fixed number of runs.
function(qor_fuzz name source runs)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer
                         -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage-ignorelist.txt)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(args -runs=${runs} -seed=1 -max_len=65536)
  if(EXISTS ${corpus})
    # libFuzzer adds what it finds to the first folder given: keep that out of the source tree.
    set(found ${CMAKE_CURRENT_BINARY_DIR}/corpus-found/${name})
    file(MAKE_DIRECTORY ${found})
    add_test(NAME fuzz_${name} COMMAND fuzz_${name} ${args} ${found} ${corpus})
  else()
    add_test(NAME fuzz_${name} COMMAND fuzz_${name} ${args})
  endif()
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz)
endfunction()

# qor_app_module(FOLDER [DEPS ...]): a library of the desktop program, qor_app_<folder>.
function(qor_app_module folder)
  qor_module(app_${folder} ${ARGN})
endfunction()

# QOR_SYSTEM_PYTHON3: Debian's interpreter first, as a version manager's shim on PATH takes seconds
# to start.
macro(qor_find_system_python)
  find_program(QOR_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(QOR_SYSTEM_PYTHON3 NAMES python3 REQUIRED)
endmacro()
