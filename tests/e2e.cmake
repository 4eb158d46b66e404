quenmar_test(test_e2e_spine SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_spine.cpp LIBS)
quenmar_test(test_e2e_dassl SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_dassl.cpp LIBS)
quenmar_test(test_dassl_loop SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_dassl_loop.cpp LIBS quenmar_runtime quenmar_model)
quenmar_test(test_allocations SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_allocations.cpp LIBS quenmar_runtime quenmar_model)
quenmar_test(test_e2e_endless SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_endless.cpp LIBS)
quenmar_test(test_e2e_sampling SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_sampling.cpp LIBS)
# A full disk, a folder that takes no new file and signals while the result
# is written.
quenmar_test(test_e2e_result_faults SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_result_faults.cpp LIBS)
# -output: the chosen variables stored and written, the lists refused.
quenmar_test(test_e2e_output SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_output.cpp LIBS)
# The command line's own options: -set, -tol, -help, -version, and the
# warnings about words that are not understood.
quenmar_test(test_e2e_command_line SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_command_line.cpp LIBS)
if(TARGET test_e2e_command_line)
  target_compile_definitions(test_e2e_command_line PRIVATE PROJECT_VERSION="${PROJECT_VERSION}")
endif()
# Sampling periods that are not positive, below the time resolution or tiny,
# and rows that never go back in time.
quenmar_test(test_e2e_periods SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_periods.cpp LIBS)
quenmar_test(test_engine SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_engine.cpp LIBS quenmar_runtime quenmar_model)
quenmar_test(test_e2e_row_bound SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_row_bound.cpp LIBS quenmar_runtime quenmar_model)
