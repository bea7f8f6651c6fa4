# Shared build settings and helpers for every library, test, benchmark and fuzz target.

add_library(velto_build_flags INTERFACE)
# -Wmismatched-new-delete: g++ 12 misreads the frame allocator of Asio's awaitables (its own
# operator new and delete pair) and flags every coroutine at -O1 and above.
# -Wdeprecated-declarations under clang: libstdc++ 12's std::stable_sort calls its own deprecated
# std::get_temporary_buffer, and clang reports that inside the library's header at every use.
target_compile_options(velto_build_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers
                                                   $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
                                                   $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)
# BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE: each thread keeps that many freed coroutine frames
# (and handler blocks) for reuse. A datagram goes through a chain of six to eight awaitables
# (session, lock, socket operation, wait), each frame freed before the next datagram's are made:
# with Asio's default of two, all but two of them came from the heap at every datagram.
target_compile_definitions(velto_build_flags INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
target_include_directories(velto_build_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)

# VELTO_SANITIZE: ON for AddressSanitizer with UndefinedBehaviorSanitizer (what scripts/test
# builds), "thread" for ThreadSanitizer (it cannot be combined with AddressSanitizer).
if(VELTO_SANITIZE STREQUAL "thread")
  # -Wtsan: g++ warns at every use of std::atomic_thread_fence, which Asio's headers make; the
  # reports TSan gives for those fences are covered in scripts/tsan.supp.
  target_compile_options(velto_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                                                     $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(velto_build_flags INTERFACE -fsanitize=thread)
elseif(VELTO_SANITIZE)
  set(VELTO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
                            -fno-sanitize-recover=undefined)
  target_compile_options(velto_build_flags INTERFACE ${VELTO_SANITIZER_FLAGS})
  target_link_options(velto_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# Links: mold when it is installed (scripts/install-deps adds it), else lld, else the compiler's
# default linker. Test programs with sanitizers and debug information are large, and the default
# linker spends most of a rebuild's wall time on them.
# VELTO_LINKER=default keeps the compiler's own (to measure what the faster one saves).
set(VELTO_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld), mold, lld or default")
set(_velto_linkers mold lld)
if(NOT VELTO_LINKER STREQUAL "auto")
  set(_velto_linkers ${VELTO_LINKER})
endif()
include(CheckLinkerFlag)
foreach(linker IN LISTS _velto_linkers)
  if(linker STREQUAL "default")
    break()
  endif()
  check_linker_flag(CXX -fuse-ld=${linker} VELTO_LINKER_${linker})
  if(VELTO_LINKER_${linker})
    # A program may ask for GNU ld instead with the property VELTO_GNU_LD (velto does).
    target_link_options(velto_build_flags INTERFACE
      "$<IF:$<BOOL:$<TARGET_PROPERTY:VELTO_GNU_LD>>,-fuse-ld=bfd,-fuse-ld=${linker}>")
    break()
  endif()
endforeach()

# Unity builds: the files of a library or test program are compiled a few at a time as one
# translation unit, so the Asio, coroutine and GoogleTest templates they share are instantiated
# and optimised once per batch instead of once per file (about 2.5 times less compile time for a
# coroutine-heavy folder). Names local to a file (anonymous namespaces, statics) therefore must not
# repeat between the files of one target; a file that cannot share a unit is marked
# SKIP_UNITY_BUILD_INCLUSION in its folder's CMakeLists.txt.
option(VELTO_UNITY "Compile the files of each target in batches" ON)
set(VELTO_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
if(VELTO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC warns when a coroutine frame in an included file holds a type of internal linkage, which
  # every coroutine with a local lambda does once its file is included into a batch.
  target_compile_options(velto_build_flags INTERFACE -Wno-subobject-linkage)
endif()

# Precompiled headers: the standard, Asio and GoogleTest headers that most files include are
# parsed once per build instead of once per batch (with clang at -O0, header parsing is about
# two fifths of a batch's time). One header is shared by every library and one by every test
# program, so both carriers must be compiled as their users are (position-independent code of a
# library or of an executable, with -pthread). Off by default; scripts/test turns it on with
# clang. Builds without it (Release, benchmarks) keep every file's own includes honest. ccache
# serves the files that use it only from the same build folder.
option(VELTO_PCH "Precompile the headers most files share" OFF)
set(VELTO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <system_error> <thread> <utility> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/deferred.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>)
if(VELTO_PCH)
  target_compile_options(velto_build_flags INTERFACE -pthread)
endif()

# Called once the test framework is found: makes the two carriers.
function(velto_pch_carriers)
  if(NOT VELTO_PCH)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTO_PCH is written for clang")
  endif()
  add_library(velto_pch_lib STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_carrier.cpp)
  target_link_libraries(velto_pch_lib PRIVATE velto_build_flags)
  target_precompile_headers(velto_pch_lib PRIVATE ${VELTO_PCH_HEADERS})
  if(TARGET GTest::gmock)
    add_executable(velto_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch_carrier_main.cpp)
    target_link_libraries(velto_pch_test PRIVATE velto_build_flags velto_asio GTest::gmock GTest::gtest)
    target_precompile_headers(velto_pch_test PRIVATE ${VELTO_PCH_HEADERS} <gmock/gmock.h>
                                                     <gtest/gtest.h>)
  endif()
endfunction()

# velto_pch(TARGET lib|test): TARGET uses the shared precompiled header of its kind.
function(velto_pch target kind)
  if(VELTO_PCH)
    target_precompile_headers(${target} REUSE_FROM velto_pch_${kind})
  endif()
endfunction()

# velto_unity(TARGET): TARGET is compiled in batches when unity builds are on.
function(velto_unity target)
  if(VELTO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${VELTO_UNITY_BATCH})
  endif()
endfunction()

# velto_add_library(NAME SOURCES... [DEPS ...])
# One library per source folder, named velto_<name>.
function(velto_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(velto_${name} STATIC ${ARG_SOURCES})
    target_link_libraries(velto_${name} PUBLIC velto_build_flags ${ARG_DEPS})
    velto_unity(velto_${name})
    velto_pch(velto_${name} lib)
  else()
    # Headers only (or not written yet).
    add_library(velto_${name} INTERFACE)
    target_link_libraries(velto_${name} INTERFACE velto_build_flags ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VELTO_LIBRARIES velto_${name})
endfunction()

# velto_add_test(NAME SOURCES... [DEPS ...] [TIMEOUT s] [SERIAL])
# One test executable per folder; ctest sees each GoogleTest case on its own, so cases run in
# parallel under `ctest -j`. SERIAL runs each case with nothing else beside it: for cases that
# hold the program's own time limits (a daemon that must answer within the command line's
# wait), which a machine shared with other tests cannot promise.
function(velto_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # a folder whose tests are not written yet
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velto_build_flags ${ARG_DEPS} velto_test_support
                                        velto_test_process_guard GTest::gmock GTest::gtest_main)
  velto_unity(${name})
  velto_pch(${name} test)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(_serial FALSE)
  if(ARG_SERIAL)
    set(_serial TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${_serial}
      ENVIRONMENT "VELTO_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELTO_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# Sources of a folder, for folders that hold one library each.
function(velto_glob out dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# velto_add_bench(NAME SOURCES... [DEPS ...])
function(velto_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velto_build_flags ${ARG_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY VELTO_BENCH_TARGETS ${name})
endfunction()

# velto_add_fuzz(NAME SOURCES... [DEPS ...])
function(velto_add_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE velto_build_flags ${ARG_DEPS})
endfunction()

# Points an imported pkg-config target at the static archives of `libs` for the programs that set
# the property VELTO_STATIC_DEPS, and keeps its shared libraries for every other program. The
# property is read on the program being linked (the head of the link), so the libraries that use
# the target need not know.
function(velto_static_archives_for_flagged_programs target)
  set(archives)
  foreach(lib IN LISTS ARGN)
    find_library(VELTO_STATIC_${lib} NAMES lib${lib}.a REQUIRED)
    list(APPEND archives ${VELTO_STATIC_${lib}})
  endforeach()
  list(APPEND archives ${CMAKE_DL_LIBS} Threads::Threads m)
  get_target_property(shared ${target} INTERFACE_LINK_LIBRARIES)
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:VELTO_STATIC_DEPS>>,${archives},${shared}>")
endfunction()

# The desktop program's libraries, program and tests (src/gui, tests/gui). They link Qt and each
# other only; moc runs on these targets alone, so the rest of the tree never waits for it. They
# take neither the shared precompiled header (its macros differ from Qt's definitions) nor
# velto_test_support unless a test asks for it in DEPS.

# velto_add_gui_library(NAME SOURCES... [DEPS ...]): library velto_<name> of a folder under src/gui.
function(velto_add_gui_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velto_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(velto_${name} PUBLIC velto_build_flags ${ARG_DEPS})
  set_target_properties(velto_${name} PROPERTIES AUTOMOC ON)
  velto_unity(velto_${name})
  # Not among VELTO_LIBRARIES: the benchmarks and fuzz targets that read the GUI's code link it
  # by name, and the others stay free of Qt.
endfunction()

# velto_add_gui_test(NAME SOURCES... [DEPS ...] [TIMEOUT s] [LABELS ...])
# As velto_add_test, with the GUI tests' own main (tests/support/gui): a QApplication on the
# offscreen platform unless QT_QPA_PLATFORM names another one, then GoogleTest.
function(velto_add_gui_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velto_build_flags ${ARG_DEPS} velto_gui_test_support
                                        Qt6::Test GTest::gmock GTest::gtest)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  velto_unity(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "gui;${ARG_LABELS}"
      ENVIRONMENT "VELTO_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELTO_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
