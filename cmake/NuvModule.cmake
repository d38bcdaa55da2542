# nuv_module(<target>
#   [PUBLIC <targets...>]      modules and libraries the public headers need
#   [PRIVATE <targets...>]     libraries only the sources need
#   [TEST_DEPS <targets...>]   extra libraries for the module's tests
#   [NO_TESTS])
#
# Declares one static library from the calling directory's src/ (all .cpp below it) with
# include/ as its public include path and src/ as a private one. When tests/ holds .cpp files,
# they become one GoogleTest binary <target>_tests registered with CTest. The working directory
# of the tests is the module directory; NUV_FIXTURES, NUV_SOURCE_DIR and NUV_BINARY_DIR point at
# the shared fixtures, the checkout and the build tree. Test helpers shared by every module live in
# testing/include (`nuv_testing/...`); NUV_MODULE_DIR names the module's directory at compile time.
function(nuv_module target)
  cmake_parse_arguments(ARG "NO_TESTS" "" "PUBLIC;PRIVATE;TEST_DEPS" ${ARGN})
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
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_PRIVATE} ${ARG_TEST_DEPS}
        GTest::gmock GTest::gtest_main)
      add_test(NAME ${target} COMMAND ${target}_tests)
      set_tests_properties(${target} PROPERTIES
        WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
        ENVIRONMENT "NUV_FIXTURES=${NUV_FIXTURES_DIR};NUV_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUV_BINARY_DIR=${CMAKE_BINARY_DIR}")
    endif()
  endif()
endfunction()
