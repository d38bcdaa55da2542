# nuv_module(<target>
#   [PUBLIC <targets...>]      modules and libraries the public headers need
#   [PRIVATE <targets...>]     libraries only the sources need
#   [TEST_DEPS <targets...>]   extra libraries for the module's tests
#   [UNITY_EXCLUDE <files...>]  sources (relative to the module) compiled on their own in unity builds
#   [NO_TESTS])
#
# Declares one static library from the calling directory's src/ (all .cpp below it) with
# include/ as its public include path and src/ as a private one. When tests/ holds .cpp files,
# they become one GoogleTest binary <target>_tests whose every test is registered with CTest as
# "<target>.<Suite>.<Test>", so a failure names its test and `ctest -R` picks one. The working
# directory of the tests is the module directory; NUV_FIXTURES, NUV_SOURCE_DIR and NUV_BINARY_DIR
# point at the shared fixtures, the checkout and the build tree. Test helpers shared by every
# module live in testing/include (`nuv_testing/...`); NUV_MODULE_DIR names the module's directory
# at compile time.
#
# Build time: test sources are compiled without optimisation (their bodies are straight-line
# checks; the code under test keeps the build's own level) and with a precompiled header of
# GoogleTest, fmt and the standard headers the tests use most. With NUV_UNITY_BUILD (the test
# build) the library and the test binary each compile their sources in unity batches, so the
# templates and inline functions the files share are compiled once per batch: names in a file's
# unnamed namespace must then differ from those of the module's other files, or the file is
# listed in UNITY_EXCLUDE.
#
# Browser scripts are tested with node's own runner: when tests/js/ holds *.test.js files, they
# become one CTest test "<target>.scripts" running `node --test` on them from the module
# directory. Without node on PATH the test is skipped (exit code 77) and says why.
include(GoogleTest)

set(NUV_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h> <fmt/format.h>
  <algorithm> <cstdint> <cstdlib> <expected> <filesystem> <fstream> <functional> <map> <memory>
  <optional> <set> <sstream> <string> <string_view> <utility> <vector>)

function(nuv_module target)
  cmake_parse_arguments(ARG "NO_TESTS" "" "PUBLIC;PRIVATE;TEST_DEPS;UNITY_EXCLUDE" ${ARGN})
  foreach(excluded IN LISTS ARG_UNITY_EXCLUDE)
    set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/${excluded}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})

  if(NUV_TESTS AND NOT ARG_NO_TESTS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(test_sources)
      add_executable(${target}_tests ${test_sources})
      target_include_directories(${target}_tests PRIVATE
        "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/testing/include")
      target_compile_definitions(${target}_tests PRIVATE NUV_MODULE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
      target_compile_options(${target}_tests PRIVATE $<$<CONFIG:Debug>:-O0>)
      target_precompile_headers(${target}_tests PRIVATE ${NUV_TEST_PRECOMPILED_HEADERS})
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_PRIVATE} ${ARG_TEST_DEPS}
        GTest::gmock GTest::gtest_main)
      # The tests are listed when CTest runs (the binary is run with --gtest_list_tests once per
      # change of it). Their environment and a timeout against hangs are set by a script CTest
      # reads after that list, since a value holding ";" can't pass through PROPERTIES.
      gtest_discover_tests(${target}_tests
        TEST_PREFIX "${target}."
        WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
        TEST_LIST ${target}_test_names
        NO_PRETTY_VALUES NO_PRETTY_TYPES
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120)
      set(environment_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_test_environment.cmake")
      file(WRITE "${environment_script}"
        "if(${target}_test_names)\n"
        "  set_tests_properties(\${${target}_test_names} PROPERTIES TIMEOUT 600 ENVIRONMENT\n"
        "    [==[NUV_FIXTURES=${NUV_FIXTURES_DIR};NUV_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUV_BINARY_DIR=${CMAKE_BINARY_DIR}]==])\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${environment_script}")
    endif()

    file(GLOB script_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/js/*.test.js")
    if(script_tests)
      list(SORT script_tests)
      add_test(NAME ${target}.scripts
        COMMAND sh -c "command -v node >/dev/null 2>&1 || { echo 'node is not on PATH: skipping the script tests'; exit 77; }; exec node --test \"$@\"" sh ${script_tests}
        WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
      set_tests_properties(${target}.scripts PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
        ENVIRONMENT "NUV_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUV_BINARY_DIR=${CMAKE_BINARY_DIR}")
    endif()
  endif()
endfunction()
