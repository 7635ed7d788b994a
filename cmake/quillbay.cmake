# quillbay_library(name [FOLDER path] [ONLY regex] [EXCLUDE regex] [PCH holder] [GROUP_SIZE n]
#                  [GROUP_DEPTH n] [PUBLIC deps...] [PRIVATE deps...])
# A static library of every .cpp under src/<name>/ (or src/<path>/), headers beside
# sources, less the files whose paths match EXCLUDE, or only those that match ONLY. It
# takes the common precompiled header from the holder given (none: no header), else builds its own.
# GROUP_SIZE and GROUP_DEPTH: its files are compiled together that many at most (else
# QUILLBAY_UNITY_SOURCE_GROUP_SIZE), those of a folder that many levels below src/ with its
# subfolders' (else each folder's alone).
function(quillbay_library name)
  cmake_parse_arguments(ARG "" "PCH;FOLDER;ONLY;EXCLUDE;GROUP_SIZE;GROUP_DEPTH" "PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${name})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}/*.cpp)
  if(ARG_ONLY)
    list(FILTER sources INCLUDE REGEX "${ARG_ONLY}")
  endif()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    # A library whose first sources have not landed yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
    return()
  endif()
  if(QUILLBAY_UNITY_SOURCES)
    add_library(${name} STATIC)
    set_property(TARGET ${name} PROPERTY QUILLBAY_SOURCES ${sources})
    if(NOT ARG_GROUP_SIZE)
      set(ARG_GROUP_SIZE ${QUILLBAY_UNITY_SOURCE_GROUP_SIZE})
    endif()
    set_property(TARGET ${name} PROPERTY QUILLBAY_GROUP_SIZE ${ARG_GROUP_SIZE})
    if(ARG_GROUP_DEPTH)
      set_property(TARGET ${name} PROPERTY QUILLBAY_GROUP_DEPTH ${ARG_GROUP_DEPTH})
    endif()
    # Grouped when configuring ends, once every file's own flags are set (below this call).
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL quillbay_group_library_sources [[${name}]])")
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(ARG_PCH)
    quillbay_use_precompiled_headers(${name} ${ARG_PCH})
  elseif(QUILLBAY_LIBRARY_PCH)
    target_precompile_headers(${name} PRIVATE ${QUILLBAY_PCH_HEADERS})
    target_compile_options(${name} PRIVATE ${QUILLBAY_PCH_COMPILE_OPTIONS})
    # With line tables, so that the grouped files can take it (quillbay_precompiled_headers).
    set_source_files_properties(${PROJECT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.cxx
      PROPERTIES COMPILE_OPTIONS -g1)
  endif()
endfunction()

# quillbay_tests(library [FOLDER path] [EXCLUDE regex] [PCH holder] [GROUP_DEPTH n] [LIBS extra...])
# One GoogleTest executable of every .cpp under tests/<library>/ (or tests/<path>/;
# fuzz targets under fuzz/ and paths matching EXCLUDE left out), each test
# registered with ctest. It takes the precompiled header of the holder given
# (none: no header), else test-pch. GROUP_DEPTH: how many folders below tests/ group
# the test files of their subfolders (0: each folder's alone), else
# QUILLBAY_UNITY_TEST_FOLDER_DEPTH.
function(quillbay_tests library)
  cmake_parse_arguments(ARG "" "FOLDER;EXCLUDE;PCH;GROUP_DEPTH" "LIBS" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${library})
  endif()
  if(NOT DEFINED ARG_GROUP_DEPTH)
    set(ARG_GROUP_DEPTH ${QUILLBAY_UNITY_TEST_FOLDER_DEPTH})
  endif()
  if(NOT ARG_PCH)
    set(ARG_PCH test-pch)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${ARG_FOLDER}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/fuzz/")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  set(target ${library}-tests)
  if(QUILLBAY_UNITY_TESTS)
    quillbay_unity_sources(sources ${target} ${PROJECT_SOURCE_DIR}/tests "test files"
      "${QUILLBAY_TESTS_BUILT_ALONE}" ${QUILLBAY_UNITY_GROUP_SIZE}
      DEPTH ${ARG_GROUP_DEPTH} ${sources})
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${library} ${ARG_LIBS} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  quillbay_test_code(${target} ${ARG_PCH})
  if(QUILLBAY_TESTS_BY_SUITE)
    # Listed when ctest runs, as gtest_discover_tests does (cmake/test-suites.cmake).
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}-suites.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT
"set(EXECUTABLE \"$<TARGET_FILE:${target}>\")
set(LIBRARY \"${library}\")
set(WORKING_DIR \"${PROJECT_BINARY_DIR}\")
set(LISTING \"${CMAKE_CURRENT_BINARY_DIR}/${target}-list.txt\")
include(\"${PROJECT_SOURCE_DIR}/cmake/test-suites.cmake\")
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  endif()
endfunction()

# Flags of the test code only: the test files, their helpers and tools (the libraries they
# test keep theirs). Test code is set-up and checks around the libraries' work, so it is
# optimised less: -O2 took it a half longer to compile than -O1, and -O1 about a fifth
# longer than -Og, whose tests run as fast (at -O0 they ran half as fast again).
set(QUILLBAY_TEST_OPTIMIZATION -Og CACHE STRING "Optimisation flag of the test code")
set(QUILLBAY_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile flags of the test code")
# At -Og GCC 12 takes libstdc++'s std::stop_source, which hands itself to its state as it
# is made, for a value used uninitialised; the libraries' code keeps the warning.
set(QUILLBAY_TEST_WARNING_OPTIONS)
if(QUILLBAY_TEST_OPTIMIZATION STREQUAL "-Og")
  set(QUILLBAY_TEST_WARNING_OPTIONS -Wno-maybe-uninitialized)
endif()

# quillbay_test_code(target [pch-holder])
# Gives a target of test code the test code's flags and a precompiled header.
function(quillbay_test_code target)
  target_compile_options(${target} PRIVATE ${QUILLBAY_TEST_OPTIMIZATION} ${QUILLBAY_TEST_COMPILE_OPTIONS}
    ${QUILLBAY_TEST_WARNING_OPTIONS})
  if(ARGC GREATER 1)
    quillbay_use_precompiled_headers(${target} ${ARGV1})
  endif()
endfunction()

# ctest runs each GoogleTest suite in one process (each test in its own, when off).
option(QUILLBAY_TESTS_BY_SUITE "Register one ctest test per GoogleTest suite" ON)

# Test files spend most of their compile time on the same headers (the standard
# library, fmt, GoogleTest), so the files of one folder are compiled together, a
# few at a time in name order; a folder two levels below tests/ takes in the test files
# of its subfolders, which are mostly a few each. Each group is a generated file in the build folder
# that includes its members by their path below tests/ or src/, so that ccache hits
# it from a clone in another folder too. A test file whose file-scope names clash
# with a neighbour's is listed in QUILLBAY_TESTS_BUILT_ALONE and compiled alone.
option(QUILLBAY_UNITY_TESTS "Compile the test files of a folder together" ON)
set(QUILLBAY_UNITY_GROUP_SIZE 16 CACHE STRING "Test files compiled together at most")
set(QUILLBAY_UNITY_TEST_FOLDER_DEPTH 2 CACHE STRING "Folders below tests/ whose test files are grouped")
# The libraries' files, too: at -O2 most of a file's time goes to generating the same
# inline code of the standard library, fmt and our own headers, once per group instead
# of once per file. A file compiled alone: one with flags of its own, one that includes
# Xlib (whose macros would rename the names of the files after it), and the hot loops
# in QUILLBAY_SOURCES_BUILT_ALONE, because GCC weighs inlining over the whole unit and
# grouped they ran about a tenth slower.
option(QUILLBAY_UNITY_SOURCES "Compile the source files of a folder together" ON)
set(QUILLBAY_UNITY_SOURCE_GROUP_SIZE 16 CACHE STRING "Source files compiled together at most")

# A product group's compile flags (quillbay_group_library_sources says why).
set(QUILLBAY_GROUP_COMPILE_OPTIONS -Wno-subobject-linkage -g1 -Werror=unused-function)

# quillbay_unity_sources(out target root kind alone size [DEPTH n] sources...)
# Sets out to the group files of the sources below root, at most size to a group (and
# the sources built alone: those whose paths below root are in the list alone). kind
# names the files in the groups' heading. DEPTH: the files of a folder n levels below
# root and of its subfolders are grouped together (else those of each folder).
function(quillbay_unity_sources out target root kind alone size)
  cmake_parse_arguments(ARG "" "DEPTH" "" ${ARGN})
  set(top "^[^/]*")
  if(ARG_DEPTH GREATER 1)
    math(EXPR below "${ARG_DEPTH} - 1")
    string(REPEAT "(/[^/]+)?" ${below} levels)
    string(APPEND top "${levels}")
  endif()
  set(result)
  set(folders)
  foreach(source ${ARG_UNPARSED_ARGUMENTS})
    file(RELATIVE_PATH relative ${root} ${source})
    get_filename_component(folder ${relative} DIRECTORY)
    if(ARG_DEPTH)
      string(REGEX MATCH "${top}" folder "${folder}")
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT key IN_LIST folders)
      list(APPEND folders ${key})
      set(members_${key})
    endif()
    list(APPEND members_${key} ${relative})
  endforeach()
  foreach(key ${folders})
    list(SORT members_${key})
    list(LENGTH members_${key} total)
    set(count 0)
    set(content)
    foreach(member ${members_${key}})
      # A file built alone keeps its place in the count, so that listing it leaves the
      # other groups as they were.
      if(member IN_LIST alone)
        list(APPEND result ${root}/${member})
      else()
        string(APPEND content "#include \"${member}\"\n")
      endif()
      math(EXPR count "${count} + 1")
      math(EXPR filled "${count} % ${size}")
      if((filled EQUAL 0 OR count EQUAL total) AND content)
        math(EXPR index "(${count} - 1) / ${size}")
        set(group ${PROJECT_BINARY_DIR}/unity/${target}/${key}-${index}.cpp)
        # Written only when it changes, so that an unchanged group is not rebuilt.
        file(CONFIGURE OUTPUT ${group} CONTENT "// Generated: ${kind} compiled together.\n${content}" @ONLY)
        list(APPEND result ${group})
      endif()
      if(filled EQUAL 0)
        set(content)
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# quillbay_group_library_sources(target)
# Gives a library its sources in groups; runs when configuring ends.
function(quillbay_group_library_sources target)
  get_target_property(sources ${target} QUILLBAY_SOURCES)
  set(root ${PROJECT_SOURCE_DIR}/src)
  set(alone)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${root} ${source})
    set(own_flags FALSE)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
        SKIP_PRECOMPILE_HEADERS SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(own_flags TRUE)
        break()
      endif()
    endforeach()
    file(STRINGS ${source} xlib REGEX "^#include <X11/")
    if(own_flags OR xlib OR relative IN_LIST QUILLBAY_SOURCES_BUILT_ALONE)
      list(APPEND alone ${relative})
    endif()
  endforeach()
  get_target_property(size ${target} QUILLBAY_GROUP_SIZE)
  get_target_property(depth ${target} QUILLBAY_GROUP_DEPTH)
  if(depth)
    set(depth DEPTH ${depth})
  else()
    set(depth)
  endif()
  quillbay_unity_sources(groups ${target} ${root} "source files" "${alone}" ${size} ${depth} ${sources})
  set(members)
  foreach(group ${groups})
    if(group IN_LIST sources)
      list(APPEND members ${group})
      continue()
    endif()
    # A group of one is that file, compiled as it would be alone.
    file(STRINGS ${group} included REGEX "^#include ")
    list(LENGTH included count)
    if(count EQUAL 1)
      string(REGEX REPLACE "^#include \"(.*)\"$" "\\1" only "${included}")
      list(APPEND members ${root}/${only})
      continue()
    endif()
    # GCC takes a member included from another file for a header's, and warns when its type
    # lies in that file's anonymous namespace; within one group that is sound. A group's
    # object names only the group in its file symbol, so it carries line tables (which leave
    # the code as it is): the --perf symbolizer then names each function's own file, and
    # tools/groups/groups.py each file-scope name's member. A member's helper left unused
    # because its calls take a neighbour's overload instead fails the build.
    set_source_files_properties(${group} PROPERTIES COMPILE_OPTIONS "${QUILLBAY_GROUP_COMPILE_OPTIONS}")
    list(APPEND members ${group})
  endforeach()
  target_sources(${target} PRIVATE ${members})
endfunction()
