# Build helpers shared by every area of the engine.
#
# Each area folder of engine/ is one static library, declared with
# orvex_area_library(); the engine executable links every library so declared.
# Each test folder declares its suites with orvex_test(), one executable per area.
#
# The build's cost is set here, not in the folders: a folder's CMakeLists.txt
# only names its sources and dependencies, and these functions give every
# library and suite the same compile flags, unity batches and precompiled
# header.

set_property(GLOBAL PROPERTY ORVEX_ENGINE_LIBRARIES "")

# orvex_area_library(<name> [SOURCES files...] [DEPS targets...])
# Without SOURCES, every .cpp of the calling folder (not its subfolders) is
# compiled. A folder of headers only becomes an interface library.
function(orvex_area_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/engine")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/engine")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVEX_ENGINE_LIBRARIES ${name})
endfunction()

# The compile options of every test program and of the shared precompiled
# header (they must match for the header to be used): -Og keeps the suites
# debuggable and costs a fraction of -O2's code generation. -pthread on all of
# them, as the gRPC and protobuf targets add it to some (it defines _REENTRANT,
# which a precompiled header must agree on). -Winvalid-pch says when a suite
# cannot use the shared header.
set(ORVEX_TEST_COMPILE_OPTIONS -Og -pthread -Winvalid-pch)

# The precompiled header shared by every suite: GoogleTest and the standard
# headers most suites include. Built once, by the first orvex_test() call.
function(orvex_test_pch_target)
  if(TARGET orvex_test_pch)
    return()
  endif()
  set(pch_source "${PROJECT_BINARY_DIR}/tests/orvex_test_pch.cpp")
  if(NOT EXISTS "${pch_source}")
    file(WRITE "${pch_source}" "// The shared precompiled header's own translation unit.\n")
  endif()
  add_library(orvex_test_pch OBJECT "${pch_source}")
  target_compile_options(orvex_test_pch PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  target_link_libraries(orvex_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(orvex_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <utility> <vector>)
endfunction()

# orvex_test(<name> SOURCES files... [DEPS targets...] [NEEDS_ENGINE] [NO_UNITY])
# Builds one GoogleTest executable and registers its cases with ctest. The
# suite's files are compiled in unity batches of eight and share the precompiled
# header; NO_UNITY compiles them one by one.
# NEEDS_ENGINE: the suite runs the engine program, whose path it gets as
# ORVEX_ENGINE_PATH. Only the suite's link waits for the engine's, so its
# files compile alongside the engine's.
function(orvex_test name)
  cmake_parse_arguments(ARG "NEEDS_ENGINE;NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  orvex_test_pch_target()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM orvex_test_pch)
  if(NOT ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(ARG_NEEDS_ENGINE)
    target_compile_definitions(${name} PRIVATE ORVEX_ENGINE_PATH="$<TARGET_FILE:OrvexCoreEngine>")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:OrvexCoreEngine>")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "TZ=UTC")
endfunction()

# Adds every direct subfolder of the calling folder that has a CMakeLists.txt.
function(orvex_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
