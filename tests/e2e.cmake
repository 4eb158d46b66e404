quenmar_test(test_e2e_spine SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_spine.cpp LIBS)
quenmar_test(test_e2e_dassl SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_dassl.cpp LIBS)
quenmar_test(test_dassl_loop SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_dassl_loop.cpp LIBS quenmar_runtime)
quenmar_test(test_allocations SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_allocations.cpp LIBS quenmar_runtime)
quenmar_test(test_e2e_endless SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_endless.cpp LIBS)
quenmar_test(test_e2e_sampling SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_sampling.cpp LIBS)
# Sampling periods that are not positive, below the time resolution or tiny,
# and rows that never go back in time.
quenmar_test(test_e2e_periods SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_periods.cpp LIBS)
