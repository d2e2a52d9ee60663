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

# orvex_area_library(<name> [SOURCES files...] [DEPS targets...] [ALONE files...] [UNITY_BATCH n])
# Without SOURCES, every .cpp of the calling folder (not its subfolders) is
# compiled. A folder of headers only becomes an interface library. The sources
# are compiled in unity batches of up to 24 (ORVEX_ENGINE_UNITY, on by default;
# the engine's flags are unchanged; the engine's objects took 1,073 CPU-s
# against 1,161 in batches of eight, cold, on 15 processors; UNITY_BATCH sets
# another size, for a
# library of heavy files where a batch saves little parsing and a one-file edit
# would recompile much); the ALONE sources (also among SOURCES)
# compile on their own, for a file whose library headers clash with another's.
# ORVEX_DEVELOPER_BUILD makes every library with sources a shared library,
# compiled file by file at the suites' -Og (ORVEX_TEST_FULL_DEBUG_INFO gives
# it full debug information as well).
# The lean build's measures that the developer's build leaves out.
if(ORVEX_LEAN_BUILD AND NOT ORVEX_DEVELOPER_BUILD)
  set(orvex_lean_static ON)
else()
  set(orvex_lean_static OFF)
endif()
option(ORVEX_ENGINE_UNITY "Compile the engine's area libraries in unity batches" ${orvex_lean_static})
if(ORVEX_DEVELOPER_BUILD)
  set(ORVEX_AREA_LIBRARY_TYPE SHARED)
else()
  set(ORVEX_AREA_LIBRARY_TYPE STATIC)
endif()
function(orvex_area_library name)
  cmake_parse_arguments(ARG "" "UNITY_BATCH" "SOURCES;DEPS;ALONE" ${ARGN})
  if(NOT ARG_UNITY_BATCH)
    set(ARG_UNITY_BATCH 24)
  endif()
  set(alone)
  foreach(source IN LISTS ARG_ALONE)
    get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND alone "${absolute}")
  endforeach()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
    # Generated sources (the git hash) stay on their own, so that what changes
    # with every commit recompiles alone.
    set(batched)
    foreach(source IN LISTS ARG_SOURCES)
      get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      string(FIND "${absolute}" "${PROJECT_BINARY_DIR}/" in_build)
      if(NOT in_build EQUAL 0 AND NOT absolute IN_LIST alone)
        list(APPEND batched "${source}")
      endif()
    endforeach()
    list(LENGTH batched batched_count)
    if(ORVEX_ENGINE_UNITY AND batched_count GREATER 1)
      orvex_unity_batches(batches ${name} ${ARG_UNITY_BATCH} ${batched})
      set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND sources ${batches})
    endif()
    add_library(${name} ${ORVEX_AREA_LIBRARY_TYPE} ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/engine")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    orvex_use_engine_pch(${name} ${alone})
    if(ORVEX_DEVELOPER_BUILD)
      # The suites' flags (below): a third less compile time than -O2 -g.
      target_compile_options(${name} PRIVATE ${ORVEX_DEVELOPER_COMPILE_OPTIONS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/engine")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVEX_ENGINE_LIBRARIES ${name})
endfunction()

# orvex_pch_object(<target> <folder> <comment>)
# The object library a precompiled header is built in: one empty translation
# unit of its own, written once into <folder> of the build tree.
function(orvex_pch_object target folder comment)
  set(pch_source "${PROJECT_BINARY_DIR}/${folder}/${target}.cpp")
  if(NOT EXISTS "${pch_source}")
    file(WRITE "${pch_source}" "// ${comment}\n")
  endif()
  add_library(${target} OBJECT "${pch_source}")
  # The header itself is compiled without ccache: after a schema change ccache
  # has handed back the header of the schemas before it, and every suite then
  # failed to compile against the new fields until the header was removed.
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "")
endfunction()

# The engine's precompiled header, shared by every area library of a lean,
# static build: the standard headers, nlohmann's JSON, protobuf's message
# and the generated API headers that most of the engine's objects include
# (counted from their dependencies). Parsing those was about an eighth of a
# batch's compile time at -O2 (a sample of twelve batches: 197 CPU-s, 172 with
# it, 186 with the standard headers and JSON alone); loading it costs a batch
# that includes none of them about as much as it saves. Every library takes
# it, with -pthread (which defines _REENTRANT) so that each compiles with the
# macros the header was built with; -Winvalid-pch says when one cannot use
# it. A file keeps every include it needs (scripts/check-includes): the
# header only spares parsing what the file includes anyway. The ALONE
# sources, whose library headers clash with others, and the generated
# sources compile without it. Not in the developer's build, where an edit of
# one schema file would recompile every library.
set(ORVEX_ENGINE_PCH_SCHEMAS permissions shared video_stream speech_to_text partyline web_user outbound_stream)
option(ORVEX_ENGINE_PCH "Compile the engine's area libraries with a shared precompiled header" ${orvex_lean_static})
function(orvex_engine_pch_target)
  if(TARGET orvex_engine_pch)
    return()
  endif()
  set(headers
    <algorithm> <any> <array> <atomic> <cassert> <cerrno> <chrono> <cmath> <condition_variable> <cstddef>
    <cstdint> <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <iomanip>
    <iostream> <iterator> <limits> <map> <memory> <mutex> <numeric> <optional> <set> <span> <sstream>
    <stdexcept> <string> <string_view> <system_error> <thread> <tuple> <unordered_map> <unordered_set>
    <utility> <vector> <nlohmann/json.hpp>)
  if(TARGET orvex_proto)
    list(APPEND headers <google/protobuf/message.h>)
    foreach(stem IN LISTS ORVEX_ENGINE_PCH_SCHEMAS)
      if(EXISTS "${PROJECT_SOURCE_DIR}/proto/${stem}.proto")
        list(APPEND headers "<${stem}.pb.h>")
      endif()
    endforeach()
  endif()
  orvex_pch_object(orvex_engine_pch engine "The engine's precompiled header's own translation unit.")
  target_compile_options(orvex_engine_pch PRIVATE ${ORVEX_ENGINE_PCH_OPTIONS})
  if(TARGET orvex_proto)
    target_link_libraries(orvex_engine_pch PRIVATE orvex_proto)
  endif()
  target_precompile_headers(orvex_engine_pch PRIVATE ${headers})
endfunction()
# GCC 12 loses, for a precompiled header, that the standard headers are
# system headers to three of its optimiser's warnings: the known false
# alarms of libstdc++'s inlined char_traits at -O2 (memchr and memcpy bounds
# in std::string and std::string_view), silent without the header, are then
# reported in every batch that inlines them. Those three are off where the
# header is used; the sanitizer builds and the fuzz targets check the
# engine's bounds at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ORVEX_ENGINE_PCH_OPTIONS -pthread -Winvalid-pch -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
else()
  set(ORVEX_ENGINE_PCH_OPTIONS -pthread)
endif()
# orvex_use_engine_pch(<library> [files compiled without it...])
function(orvex_use_engine_pch name)
  if(NOT ORVEX_ENGINE_PCH)
    return()
  endif()
  orvex_engine_pch_target()
  target_compile_options(${name} PRIVATE ${ORVEX_ENGINE_PCH_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM orvex_engine_pch)
  get_target_property(sources ${name} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    string(FIND "${absolute}" "${PROJECT_BINARY_DIR}/" in_build)
    if((in_build EQUAL 0 AND NOT absolute MATCHES "/unity/[^/]+\\.cxx$") OR absolute IN_LIST ARGN)
      set_source_files_properties("${source}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# orvex_unity_batches(<out-var> <name> <batch-size> sources...)
# Writes the sources' unity batches, <name>_<n>.cxx in the calling folder's
# build folder, and sets <out-var> to their paths. Each batch includes its
# sources by paths relative to itself, so a clone in another folder writes the
# same batches and ccache finds them (CMake's own unity files name each source
# by its absolute path). A batch is rewritten only when its text changes.
function(orvex_unity_batches out_var name batch_size)
  set(batch_dir "${CMAKE_CURRENT_BINARY_DIR}/unity")
  set(batches)
  set(text "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS ARGN)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH relative "${batch_dir}" "${source}")
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch_size)
      orvex_write_if_changed("${batch_dir}/${name}_${index}.cxx" "${text}")
      list(APPEND batches "${batch_dir}/${name}_${index}.cxx")
      math(EXPR index "${index} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    orvex_write_if_changed("${batch_dir}/${name}_${index}.cxx" "${text}")
    list(APPEND batches "${batch_dir}/${name}_${index}.cxx")
  endif()
  set(${out_var} "${batches}" PARENT_SCOPE)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake")
function(orvex_write_if_changed path text)
  orvex_write_file_if_changed("${path}" "// Generated by cmake/Orvex.cmake: one unity batch.\n${text}")
endfunction()

# The compile options of every test program and of the shared precompiled
# header (they must match for the header to be used): -Og costs a fraction of
# -O2's code generation. Their debug information is line tables only (-g1),
# enough for every backtrace and sanitizer report to name file and line, at
# two thirds of full debug information's cost; ORVEX_TEST_FULL_DEBUG_INFO=ON
# gives the suites full debug information for stepping through them with a
# debugger. -pthread on all of them, as the gRPC and protobuf targets add it to
# some (it defines _REENTRANT, which a precompiled header must agree on).
# -Winvalid-pch says when a suite cannot use the shared header.
# Without ORVEX_LEAN_BUILD the suites take the build type's flags, one file at
# a time, without the shared header.
option(ORVEX_TEST_FULL_DEBUG_INFO "Full debug information in the test suites and the developer build (else line tables only)" OFF)
if(ORVEX_LEAN_BUILD)
  set(ORVEX_TEST_COMPILE_OPTIONS -Og -pthread -Winvalid-pch)
  # -g as well as -g1: the build's own line-table option comes before these.
  if(ORVEX_TEST_FULL_DEBUG_INFO)
    list(APPEND ORVEX_TEST_COMPILE_OPTIONS -g)
  else()
    list(APPEND ORVEX_TEST_COMPILE_OPTIONS -g1)
  endif()
else()
  set(ORVEX_TEST_COMPILE_OPTIONS -pthread)
endif()
# The developer's build compiles the engine's libraries at the same level.
set(ORVEX_DEVELOPER_COMPILE_OPTIONS -Og)
if(ORVEX_TEST_FULL_DEBUG_INFO)
  list(APPEND ORVEX_DEVELOPER_COMPILE_OPTIONS -g)
else()
  list(APPEND ORVEX_DEVELOPER_COMPILE_OPTIONS -g1)
endif()

# The precompiled header shared by every suite: GoogleTest and the standard
# headers most suites include. Built once, by the first orvex_test() call.
# gRPC's, protobuf's and nlohmann's headers are left out: in it they saved
# 0 to 2.4 s of a process suite's batch (of 21.6 s and 26.5 s) but cost
# every batch 0.7 s more to load the larger header, in all about 4 % of the
# suites' compile time, within what a shared machine's load varies.
function(orvex_test_pch_target)
  if(TARGET orvex_test_pch)
    return()
  endif()
  orvex_pch_object(orvex_test_pch tests "The shared precompiled header's own translation unit.")
  # Every suite's main (GoogleTest's, tied to the process that runs the suite).
  add_library(orvex_test_main OBJECT "${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp")
  target_link_libraries(orvex_test_main PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(orvex_test_pch PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  target_link_libraries(orvex_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(orvex_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <utility> <vector>)
endfunction()

# The API suites' precompiled header: the shared one's headers, gRPC's and the
# generated API headers that most suites talking to the engine include,
# directly or through the engine's headers (counted from the suites' objects'
# dependencies). Parsing those took a process suite's batch of eight about
# 10 s of its 25 to 30 s; loading this larger header costs a batch that
# includes none of them 2.5 to 4 s, so only the suites that include a
# generated header take it: one of their files, or a header those include, or
# one that header includes, names one (orvex_includes_api below), and they see
# orvex_proto (orvex_sees_api). Not in the developer's build, where an edit of
# one schema file would recompile every such suite.
set(ORVEX_TEST_API_PCH_SCHEMAS
  audio_files audio_recording auth automation certificates duplex_stream inbound_stream input_device_audio
  intermesh_configuration mesh_state outbound_stream output_device_audio packet_forwarding panel partyline
  permissions shared sip_user_agent speech_to_text stream_routing system system_events tone_channel
  video_device video_file video_recording video_stream web_user)
# The services whose stubs most of those suites call.
set(ORVEX_TEST_API_PCH_SERVICES
  audio_recording auth inbound_stream intermesh_configuration outbound_stream partyline system system_events
  tone_channel)
# orvex_sees_api(<out> <libraries...>): TRUE when orvex_proto is one of the
# libraries or of those their interfaces pass on (not their link-only ones),
# that is when a file compiled against them has the generated headers on its
# include path.
function(orvex_sees_api out)
  set(pending ${ARGN})
  set(seen)
  set(found FALSE)
  while(pending AND NOT found)
    list(POP_FRONT pending library)
    if(library IN_LIST seen OR NOT TARGET "${library}")
      continue()
    endif()
    list(APPEND seen "${library}")
    get_target_property(aliased "${library}" ALIASED_TARGET)
    if(aliased)
      set(library "${aliased}")
    endif()
    if(library STREQUAL "orvex_proto")
      set(found TRUE)
      break()
    endif()
    get_target_property(passed "${library}" INTERFACE_LINK_LIBRARIES)
    if(passed)
      foreach(next IN LISTS passed)
        if(NOT next MATCHES "^\\$<")
          list(APPEND pending "${next}")
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# orvex_includes_api(<out> <depth> <files...>): TRUE when one of the files
# includes a generated header ("<name>.pb.h"), or a header of the file's own
# folder, tests/ or engine/ that it includes does, down <depth> headers more.
# Each file's answer is kept for the rest of the configure.
function(orvex_includes_api out depth)
  set(found FALSE)
  foreach(file IN LISTS ARGN)
    get_property(known GLOBAL PROPERTY "ORVEX_INCLUDES_API_${depth}_${file}" SET)
    if(known)
      get_property(answer GLOBAL PROPERTY "ORVEX_INCLUDES_API_${depth}_${file}")
    else()
      set(answer FALSE)
      if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
        file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
        set(next)
        get_filename_component(folder "${file}" DIRECTORY)
        foreach(line IN LISTS lines)
          string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" name "${line}")
          if(name MATCHES "\\.pb\\.h$")
            set(answer TRUE)
            break()
          endif()
          if(depth GREATER 0)
            foreach(base IN ITEMS "${folder}" "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/engine")
              if(EXISTS "${base}/${name}")
                get_filename_component(resolved "${base}/${name}" ABSOLUTE)
                list(APPEND next "${resolved}")
                break()
              endif()
            endforeach()
          endif()
        endforeach()
        if(NOT answer AND next)
          math(EXPR deeper "${depth} - 1")
          orvex_includes_api(answer ${deeper} ${next})
        endif()
      endif()
      set_property(GLOBAL PROPERTY "ORVEX_INCLUDES_API_${depth}_${file}" ${answer})
    endif()
    if(answer)
      set(found TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(orvex_test_api_pch_target)
  if(TARGET orvex_test_api_pch)
    return()
  endif()
  set(headers <grpcpp/grpcpp.h>)
  foreach(stem IN LISTS ORVEX_TEST_API_PCH_SCHEMAS)
    if(EXISTS "${PROJECT_SOURCE_DIR}/proto/${stem}.proto")
      list(APPEND headers "<${stem}.pb.h>")
    endif()
  endforeach()
  foreach(stem IN LISTS ORVEX_TEST_API_PCH_SERVICES)
    if(EXISTS "${PROJECT_SOURCE_DIR}/proto/${stem}.proto")
      list(APPEND headers "<${stem}.grpc.pb.h>")
    endif()
  endforeach()
  orvex_pch_object(orvex_test_api_pch tests "The API suites' precompiled header's own translation unit.")
  target_compile_options(orvex_test_api_pch PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  target_link_libraries(orvex_test_api_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads orvex_proto gRPC::grpc++)
  get_target_property(shared_headers orvex_test_pch PRECOMPILE_HEADERS)
  target_precompile_headers(orvex_test_api_pch PRIVATE ${shared_headers} ${headers})
endfunction()

# The cases scripts/test runs at once (ctest's -j), counted as it counts them:
# the processors of the CPU affinity (nproc), held to twice the cores of a
# cgroup CPU quota when one is set. The host's logical cores would count all
# fifteen of a machine whose run is held to two.
function(orvex_usable_processors out)
  get_property(usable GLOBAL PROPERTY ORVEX_USABLE_PROCESSORS)
  if(NOT usable)
    execute_process(COMMAND nproc OUTPUT_VARIABLE usable OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT usable MATCHES "^[0-9]+$")
      cmake_host_system_information(RESULT usable QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    set(quota "")
    if(EXISTS /sys/fs/cgroup/cpu.max)
      file(READ /sys/fs/cgroup/cpu.max quota)
    endif()
    if(quota MATCHES "^([0-9]+) ([0-9]+)")
      math(EXPR cores "(${CMAKE_MATCH_1} + ${CMAKE_MATCH_2} - 1) / ${CMAKE_MATCH_2}")
      math(EXPR slots "2 * ${cores}")
      if(slots LESS 2)
        set(slots 2)
      endif()
      if(slots LESS usable)
        set(usable ${slots})
      endif()
    endif()
    set_property(GLOBAL PROPERTY ORVEX_USABLE_PROCESSORS ${usable})
  endif()
  set(${out} ${usable} PARENT_SCOPE)
endfunction()

# orvex_test(<name> SOURCES files... [DEPS targets...] [NEEDS_ENGINE] [NO_UNITY] [RUN_SERIAL | RUN_QUIET]
#            [SERIAL_CASES <filter>])
# Builds one GoogleTest executable and registers its cases with ctest. The
# suite's files are compiled in unity batches of up to 24 and share the
# precompiled header: the batches of one suite instantiate much the same
# templates (GoogleTest's, gRPC's, the engine's headers'), so one batch of a
# suite costs far less than two (the 13 suites of more than eight files:
# 256 CPU-s in 15 batches against 349 in 32 at eight); NO_UNITY compiles them one by one, as ORVEX_DEVELOPER_BUILD compiles
# every suite (an edit recompiles its own file only); there the cases are
# listed for ctest when it runs, not after every link.
# NEEDS_ENGINE: the suite runs the engine program, whose path it gets as
# ORVEX_ENGINE_PATH. Only the suite's link waits for the engine's, so its
# files compile alongside the engine's.
# RUN_SERIAL: ctest runs each case alone, for measurements of time and loss
# that other cases running beside them would disturb. SERIAL_CASES runs only
# the cases that the GoogleTest filter names alone, the suite's others beside
# the rest: ctest starts a case that runs alone only once no other runs, so
# on two processors every such case runs at the end of the run with the other
# slots empty. RUN_QUIET is RUN_SERIAL for a case that nothing may run beside,
# not even compiles at idle priority (label "quiet", below).
function(orvex_test name)
  cmake_parse_arguments(ARG "NEEDS_ENGINE;NO_UNITY;RUN_SERIAL;RUN_QUIET" "SERIAL_CASES" "SOURCES;DEPS" ${ARGN})
  orvex_test_pch_target()
  set(sources ${ARG_SOURCES})
  if(ORVEX_LEAN_BUILD AND NOT ORVEX_DEVELOPER_BUILD AND NOT ARG_NO_UNITY)
    set(batched)
    foreach(source IN LISTS ARG_SOURCES)
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        list(APPEND batched "${source}")
      endif()
    endforeach()
    if(batched)
      orvex_unity_batches(batches ${name} 24 ${batched})
      # The suite's files stay listed (for editors) but are compiled through
      # their batches.
      set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND sources ${batches})
    endif()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvex_test_main GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  if(ORVEX_LEAN_BUILD)
    set(pch_from orvex_test_pch)
    if(NOT ORVEX_DEVELOPER_BUILD AND TARGET orvex_proto)
      orvex_sees_api(sees_api ${ARG_DEPS})
      set(includes_api FALSE)
      if(sees_api)
        set(files)
        foreach(source IN LISTS ARG_SOURCES)
          get_filename_component(file "${source}" ABSOLUTE)
          list(APPEND files "${file}")
        endforeach()
        orvex_includes_api(includes_api 2 ${files})
      endif()
      if(includes_api)
        orvex_test_api_pch_target()
        set(pch_from orvex_test_api_pch)
      endif()
    endif()
    target_precompile_headers(${name} REUSE_FROM ${pch_from})
  endif()
  if(ARG_NEEDS_ENGINE)
    target_compile_definitions(${name} PRIVATE ORVEX_ENGINE_PATH="$<TARGET_FILE:OrvexCoreEngine>")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:OrvexCoreEngine>")
  endif()
  if(ORVEX_DEVELOPER_BUILD)
    set(discovery_mode PRE_TEST)
  else()
    set(discovery_mode POST_BUILD)
  endif()
  # Which of scripts/test's two rounds runs the suite's cases: the first, while
  # the rest of the suites are still compiling, runs those of the suites that
  # run the engine program (they are most of the cases' time and need only a
  # third of the suites' compiles); the second the other suites' cases.
  if(ARG_NEEDS_ENGINE)
    set(round process)
  else()
    set(round unit)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVEX_SUITES_${round} ${name})
  set(serial)
  if(ARG_RUN_SERIAL OR ARG_RUN_QUIET)
    set(serial RUN_SERIAL TRUE)
  elseif(ARG_NEEDS_ENGINE)
    # A case that runs the engine with its peers (a browser, GStreamer,
    # ffmpeg, other engines) keeps two processors busy and judges audio and
    # video in real time: where ctest runs as many cases at once as there
    # are processors to use, and there are many, it takes two of the run's
    # slots. With few it takes one: two slots of a two-processor run would
    # run every such case alone, the multi-engine cases in network
    # namespaces (each in namespaces of its own) among them.
    orvex_usable_processors(usable_processors)
    if(usable_processors GREATER_EQUAL 8)
      set(serial PROCESSORS 2)
    endif()
  endif()
  # NO_PRETTY_VALUES: a parameterised case is named by its parameter's name or
  # index, not by a printout of the value, which for a struct shows addresses
  # that change with every listing (ctest would then never know its cost).
  # A case that runs alone is labelled "alone" instead: scripts/test runs
  # those beside each other once the first round has ended, while the build
  # beside the cases goes on at idle priority. One labelled "quiet" (a sound
  # daemon's minute of tone, which even idle compiles broke: they share the
  # processors' caches, memory and kernel) runs last, once nothing builds.
  if(ARG_SERIAL_CASES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${discovery_mode} NO_PRETTY_VALUES
      TEST_FILTER "${ARG_SERIAL_CASES}" TEST_LIST ${name}_ALONE
      PROPERTIES ENVIRONMENT "TZ=UTC" LABELS alone RUN_SERIAL TRUE)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${discovery_mode} NO_PRETTY_VALUES
      TEST_FILTER "-${ARG_SERIAL_CASES}" PROPERTIES ENVIRONMENT "TZ=UTC" LABELS ${round} ${serial})
  elseif(ARG_RUN_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${discovery_mode} NO_PRETTY_VALUES
      TEST_LIST ${name}_ALONE PROPERTIES ENVIRONMENT "TZ=UTC" LABELS alone ${serial})
  elseif(ARG_RUN_QUIET)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${discovery_mode} NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "TZ=UTC" LABELS quiet ${serial})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${discovery_mode} NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "TZ=UTC" LABELS ${round} ${serial})
  endif()
  if(ARG_RUN_SERIAL OR ARG_SERIAL_CASES)
    # Each case that runs alone runs with no other beside it, but scripts/test
    # runs those cases as a round of their own, where no other case runs, and
    # there they run beside each other (ORVEX_ALONE_TOGETHER=1 when ctest
    # starts): each waits on its peers or its disk, not on the processors (on
    # two processors the link test's and the save window's took 13 CPU-s of
    # 128 s one after another). ctest reads this after the suite's listed
    # cases, from the list their discovery leaves.
    set(together "${CMAKE_CURRENT_BINARY_DIR}/${name}_alone_together.cmake")
    orvex_write_file_if_changed("${together}"
      "if(\"\$ENV{ORVEX_ALONE_TOGETHER}\" STREQUAL \"1\" AND DEFINED ${name}_ALONE)\n  set_tests_properties(\${${name}_ALONE} PROPERTIES RUN_SERIAL FALSE)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${together}")
  endif()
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
