# Run by ctest once the test lists are discovered: the model families' conformance suites
# load every bundle with the graph's fusion and layout passes and without them, and each
# prediction fails where the two disagree beyond 1e-5 (QUILLBAY_ML_GRAPH_PASSES=check).
foreach(name IN LISTS QUILLBAY_TEST_SUITES)
  if(name MATCHES "BundleConformance$")
    set_tests_properties(${name} PROPERTIES ENVIRONMENT QUILLBAY_ML_GRAPH_PASSES=check)
  endif()
endforeach()
