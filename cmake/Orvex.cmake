# Build helpers shared by every area of the engine.
#
# Each area folder of engine/ is one static library, declared with
# orvex_area_library(); the engine executable links every library so declared.
# Each test folder declares its suites with orvex_test(), one executable per area.

set_property(GLOBAL PROPERTY ORVEX_ENGINE_LIBRARIES "")

# orvex_area_library(<name> [SOURCES files...] [DEPS targets...])
# Without SOURCES, every .cpp of the calling folder (not its subfolders) is compiled.
function(orvex_area_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/engine")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORVEX_ENGINE_LIBRARIES ${name})
endfunction()

# orvex_test(<name> SOURCES files... [DEPS targets...])
# Builds one GoogleTest executable and registers its cases with ctest.
function(orvex_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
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
