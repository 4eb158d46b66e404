quenmar_test(test_e2e_spine SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_spine.cpp LIBS)
