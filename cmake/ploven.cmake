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

# The libtorch backend library (local/torch/): found once here so that every area can add to it.
# Sanitized and fuzzing builds leave it out (libtorch itself is not instrumented); those builds, and a
# machine without libtorch, are the engine-unavailable tier: the seam answers with the reason.
option(PLOVEN_WITH_TORCH "Build the libtorch backend library when libtorch is installed" ON)
set(PLOVEN_TORCH_FOUND OFF)
if(PLOVEN_WITH_TORCH AND PLOVEN_SANITIZE STREQUAL "" AND NOT PLOVEN_BUILD_FUZZ)
  find_package(Torch QUIET CONFIG)
  if(Torch_FOUND OR TORCH_FOUND)
    set(PLOVEN_TORCH_FOUND ON)
  else()
    message(STATUS "libtorch not found: the libtorch backend is not built")
  endif()
endif()

# Compiles `target` against libtorch. Debug information of torch's templates costs half the compile
# time and most of the memory, so these files are built without it.
function(ploven_torch_target target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_include_directories(${target} SYSTEM PRIVATE ${TORCH_INCLUDE_DIRS})
  target_link_libraries(${target} PRIVATE ${TORCH_LIBRARIES} Threads::Threads)
  target_compile_options(${target} PRIVATE -g0)
endfunction()

# ploven_torch_sources(<files>...): adds the calling folder's files to the backend library; nothing when
# it is not built. Call it after local/torch/ in the area order.
function(ploven_torch_sources)
  if(TARGET ploven_torch)
    set(files)
    foreach(file IN LISTS ARGN)
      list(APPEND files "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    endforeach()
    target_sources(ploven_torch PRIVATE ${files})
  endif()
endfunction()

# ploven_torch_link(<targets>...): static engine libraries the backend's sources use. Only libraries
# without process-wide state: the library holds its own copy of what it links.
function(ploven_torch_link)
  if(TARGET ploven_torch)
    target_link_libraries(ploven_torch PRIVATE ${ARGN})
  endif()
endfunction()

# ploven_torch_tests(<name> <files>...): a GoogleTest program `<name>_tests` that links the backend
# library itself (its functions, not only its entries), for the checks of the models on libtorch.
function(ploven_torch_tests name)
  if(TARGET ploven_torch AND PLOVEN_BUILD_TESTS)
    set(files)
    foreach(file IN LISTS ARGN)
      list(APPEND files "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    endforeach()
    add_executable(${name}_tests ${files})
    ploven_torch_target(${name}_tests)
    target_link_libraries(${name}_tests PRIVATE ploven_torch GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_tests TEST_PREFIX "${name}." EXTRA_ARGS --gtest_brief=1
                         DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
