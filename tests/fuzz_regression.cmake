# The inputs the init-file fuzzer found, and hand-made ones at the reader's
# edges, replayed through the reader.
quenmar_test(test_fuzz_regression SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fuzz_regression.cpp LIBS quenmar_runtime quenmar_model)
