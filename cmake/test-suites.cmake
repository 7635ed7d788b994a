# Run by ctest (a TEST_INCLUDE_FILES script) for one test executable: registers one test per
# GoogleTest suite, "<library>.<Suite>", that runs the suite's tests in one process. A process
# per test would start the executable, with every shared library it links, once per test:
# most of the time of a short test. A suite's cost is its number of tests, so that a parallel
# run starts the large suites first. Variables set by the including file: EXECUTABLE, LIBRARY,
# WORKING_DIR, LISTING (where the executable's list of tests is kept until it is rebuilt).
if(NOT EXISTS "${EXECUTABLE}")
  add_test("${LIBRARY}.NOT_BUILT" "${LIBRARY}-tests_NOT_BUILT")
  return()
endif()
if(EXISTS "${LISTING}" AND "${LISTING}" IS_NEWER_THAN "${EXECUTABLE}")
  file(READ "${LISTING}" listing)
else()
  execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIR}" OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    add_test("${LIBRARY}.LISTING_FAILED" "${EXECUTABLE}" --gtest_list_tests)
    return()
  endif()
  file(WRITE "${LISTING}" "${listing}")
endif()
# Brackets and semicolons of parameter values would upset the list of lines.
string(REGEX REPLACE "[][;]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  # A suite line, "Suite." or "Prefix/Suite/0.  # TypeParam = ...", then its tests, indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    set(suite "${LIBRARY}.${CMAKE_MATCH_1}")
    add_test("${suite}" "${EXECUTABLE}" "--gtest_filter=${CMAKE_MATCH_1}.*")
    set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${WORKING_DIR}")
    list(APPEND QUILLBAY_TEST_SUITES "${suite}")
    set(tests_of_${suite} 0)
  elseif(suite AND line MATCHES "^  [A-Za-z_]" AND NOT line MATCHES "^  DISABLED_")
    math(EXPR tests_of_${suite} "${tests_of_${suite}} + 1")
    set_tests_properties("${suite}" PROPERTIES COST ${tests_of_${suite}})
  endif()
endforeach()
