# qor_module(NAME [DEPS ...]): one static library per source folder, from every .cpp in it.
function(qor_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(qor_${name} STATIC ${srcs})
    target_include_directories(qor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qor_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(qor_${name} INTERFACE)
    target_include_directories(qor_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qor_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qor_tests(MODULE [DEPS ...]): one GoogleTest binary per module, from tests/MODULE/*.cpp.
function(qor_tests module)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${module}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" target ${module})
  add_executable(qor_${target}_tests ${srcs})
  target_include_directories(qor_${target}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qor_${target}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests that run a built program find it below the build folder.
  gtest_discover_tests(qor_${target}_tests DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# qor_fuzz(NAME SOURCE RUNS [DEPS ...]): a libFuzzer target run by CTest for a fixed number of runs.
function(qor_fuzz name source runs)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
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
endfunction()

# qor_app_module(FOLDER [DEPS ...]): a library of the desktop program, qor_app_<folder>.
function(qor_app_module folder)
  qor_module(app_${folder} ${ARGN})
endfunction()
