# Tests of the DAE integrator: linear solves, messages, the step and its
# helpers, accuracy on problems with known answers, root finding, the driver.
quenmar_test(test_dlinpk SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_dlinpk.cpp LIBS quenmar_integrator)
quenmar_test(test_xerrwv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_xerrwv.cpp LIBS quenmar_integrator)
quenmar_test(test_ddasrt_accuracy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_ddasrt_accuracy.cpp LIBS quenmar_integrator)
quenmar_test(test_ddasrt_roots SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_ddasrt_roots.cpp LIBS quenmar_integrator)
quenmar_test(test_ddasrt_driver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_ddasrt_driver.cpp LIBS quenmar_integrator)
quenmar_test(test_ddasrt_step SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_ddasrt_step.cpp LIBS quenmar_integrator)
quenmar_test(test_fresh_problem SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_fresh_problem.cpp LIBS quenmar_integrator quenmar_nelmead quenmar_newuoa)
