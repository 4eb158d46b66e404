quenmar_test(test_model SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_model.cpp LIBS quenmar_runtime quenmar_model)
quenmar_test(test_runtime_helpers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_runtime_helpers.cpp LIBS quenmar_runtime quenmar_model)
quenmar_test(test_events SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_events.cpp LIBS quenmar_runtime quenmar_model)
quenmar_test(test_event_bound
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_event_bound.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/events/retrigger_model.cpp
  LIBS quenmar_runtime)
