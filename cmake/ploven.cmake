# ploven_area(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [SOURCES <globs>...])
#
# Declares the static library `ploven_<name>` from the .cpp files of the calling folder (or the given
# globs), and, when the folder has tests/*_test.cpp, one GoogleTest executable `<name>_tests` whose
# cases ctest lists and runs one by one, as `<name>.<Suite>.<Case>`.
include(GoogleTest)

function(ploven_area name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES "*.cpp")
  endif()
  set(globs)
  foreach(g IN LISTS ARG_SOURCES)
    list(APPEND globs "${CMAKE_CURRENT_SOURCE_DIR}/${g}")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  set(target ploven_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()

  if(PLOVEN_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    file(GLOB test_support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
    if(tests)
      add_executable(${name}_tests ${tests} ${test_support})
      target_link_libraries(${name}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      # The cases are listed when ctest runs, so that building never runs a test binary.
      gtest_discover_tests(${name}_tests TEST_PREFIX "${name}." EXTRA_ARGS --gtest_brief=1
                           DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()
