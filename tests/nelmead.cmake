# The Nelder–Mead minimizer and the initial value computation on the model.
quenmar_test(test_nelmead SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_nelmead.cpp LIBS quenmar_nelmead)
quenmar_test(test_simulation_init SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_simulation_init.cpp LIBS quenmar_runtime quenmar_model)
