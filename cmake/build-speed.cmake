# Compiler cache and fast linker, used whenever they are installed (scripts/setup
# installs both); without them the build is the same, only slower.

# ccache keeps its cache in its default place outside the clone. Paths under the
# source root are hashed relative to the build folder and the working folder is
# left out of the hash, so that a fresh clone in another folder hits the cache.
option(QUILLBAY_CCACHE "Compile through ccache when it is installed" ON)
# Precompiled headers (below): the standard library, fmt and GoogleTest are
# parsed once per set of flags rather than once per file. A build folder keeps the
# settings it was configured with.
option(QUILLBAY_PCH "Precompile the common headers of the test code" ON)
option(QUILLBAY_LIBRARY_PCH "Precompile the common headers of the libraries too" ON)
find_program(QUILLBAY_CCACHE_PROGRAM ccache)
if(QUILLBAY_CCACHE AND QUILLBAY_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(QUILLBAY_COMPILER_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1)
  if(QUILLBAY_PCH OR QUILLBAY_LIBRARY_PCH)
    # A precompiled header hides from ccache the macros and times it holds; it
    # is rebuilt whenever the flags that change them do, so that is safe.
    list(APPEND QUILLBAY_COMPILER_LAUNCHER
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime)
  endif()
  set(QUILLBAY_COMPILER_LAUNCHER ${QUILLBAY_COMPILER_LAUNCHER} ${QUILLBAY_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${QUILLBAY_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUILLBAY_COMPILER_LAUNCHER})
endif()

# GCC collects its garbage once its heap has grown by ggc-min-expand percent since the last
# collection, and not before it holds ggc-min-heapsize KiB (100 and 128 MiB by default): half as
# many collections took a twentieth off the libraries' compiles, for about a third more memory
# (the largest group 1.3 GiB to 1.6 GiB); the code it writes is the same.
add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-expand=200;--param=ggc-min-heapsize=524288>"
  "$<$<COMPILE_LANG_AND_ID:C,GNU>:--param=ggc-min-expand=200;--param=ggc-min-heapsize=524288>")

# mold, else lld: linking the large test executables with GNU ld takes far longer.
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX -fuse-ld=${linker} QUILLBAY_HAVE_LINKER_${linker})
  if(QUILLBAY_HAVE_LINKER_${linker})
    set(QUILLBAY_LINKER ${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()

# The libraries' grouped files carry line tables for the programs that name their own
# code from them (QUILLBAY_NAMES_OWN_CODE: the application's --perf mode and its tests);
# the other programs leave them out, which keeps them about a quarter of the size.
add_link_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QUILLBAY_NAMES_OWN_CODE>>>:LINKER:--strip-debug>")

# Precompiled headers for what nearly every file includes: the standard library
# and fmt, and GoogleTest for the tests. One header is built per set of compile
# flags and shared by the targets that have them (GCC ignores, with a warning, a
# header built with other code-generation flags, such as -fPIC).
set(QUILLBAY_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef>
  <cstdint> <cstring> <deque> <exception> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <span> <sstream> <stdexcept> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)
# What the standard library's string code silences around itself (bits/char_traits.h),
# because GCC 12 warns falsely of its inlined copies, as in a + "x" + b of strings; GCC 12
# forgets those pragmas in a precompiled header, so they are off in the files that take
# one. A build with -DQUILLBAY_LIBRARY_PCH=OFF keeps them for the libraries' code.
set(QUILLBAY_PCH_COMPILE_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
# quillbay_precompiled_headers(name LIBRARY|TEST [PIC] HEADERS... LIBS...)
# An empty library that holds one precompiled header, made when the headers of
# libraries (LIBRARY) or of test code (TEST, with the test code's flags) are
# precompiled; targets with the same flags take it with
# quillbay_use_precompiled_headers(target name). PIC: for targets compiled as
# position-independent code (those that link Qt).
function(quillbay_precompiled_headers name)
  cmake_parse_arguments(ARG "LIBRARY;TEST;PIC" "" "HEADERS;LIBS" ${ARGN})
  if((ARG_LIBRARY AND NOT QUILLBAY_LIBRARY_PCH) OR (ARG_TEST AND NOT QUILLBAY_PCH))
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Holds the precompiled header ${name}.\n")
  add_library(${name} STATIC ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  if(ARG_PIC)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  if(ARG_TEST)
    target_compile_options(${name} PRIVATE ${QUILLBAY_TEST_OPTIMIZATION} ${QUILLBAY_TEST_COMPILE_OPTIONS})
  else()
    # With line tables, as the grouped files are compiled (cmake/quillbay.cmake); GCC takes
    # such a header in a file compiled without them too, not the other way round.
    target_compile_options(${name} PRIVATE -g1)
  endif()
endfunction()

# Takes the holder's precompiled header, when it is made (none: no header).
function(quillbay_use_precompiled_headers target name)
  if(TARGET ${name})
    target_precompile_headers(${target} REUSE_FROM ${name})
    target_compile_options(${target} PRIVATE ${QUILLBAY_PCH_COMPILE_OPTIONS})
  endif()
endfunction()
