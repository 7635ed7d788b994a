# quillbay_library(name [PCH holder] [PUBLIC deps...] [PRIVATE deps...])
# A static library of every .cpp under src/<name>/, headers beside sources. It
# takes the common precompiled header from the holder given, else builds its own.
function(quillbay_library name)
  cmake_parse_arguments(ARG "" "PCH" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    # A library whose first sources have not landed yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(ARG_PCH)
    quillbay_use_precompiled_headers(${name} ${ARG_PCH})
  elseif(QUILLBAY_PCH)
    target_precompile_headers(${name} PRIVATE ${QUILLBAY_PCH_HEADERS})
  endif()
endfunction()

# quillbay_tests(library [LIBS extra...])
# One GoogleTest executable of every .cpp under tests/<library>/ (fuzz targets
# under tests/<library>/fuzz/ excluded), each test registered with ctest.
function(quillbay_tests library)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${library}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/fuzz/")
  if(NOT sources)
    return()
  endif()
  set(target ${library}-tests)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${library} ${ARG_LIBS} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  quillbay_use_precompiled_headers(${target} test-pch)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
