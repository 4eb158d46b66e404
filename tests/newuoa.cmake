# The NEWUOA minimizer: trust-region step, updating and geometry steps, and
# whole minimizations with their printed reports.
quenmar_test(test_trsapp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_trsapp.cpp LIBS quenmar_newuoa)
quenmar_test(test_newuoa_update SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_newuoa_update.cpp LIBS quenmar_newuoa)
quenmar_test(test_newuoa SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_newuoa.cpp LIBS quenmar_newuoa)
quenmar_test(test_newuoa_output SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_newuoa_output.cpp LIBS quenmar_newuoa)
