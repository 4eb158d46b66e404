# Options, the scratch pool, the init-file reader and the result store.
quenmar_test(test_options SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_options.cpp LIBS quenmar_runtime quenmar_model)
quenmar_test(test_memory_pool SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_memory_pool.cpp LIBS quenmar_runtime quenmar_model)
quenmar_test(test_simulation_input SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_simulation_input.cpp LIBS quenmar_runtime quenmar_model)
quenmar_test(test_simulation_result SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_simulation_result.cpp LIBS quenmar_runtime quenmar_model)
