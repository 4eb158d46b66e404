# Bad input end to end: the built program on init files and result paths a
# user may get wrong.
quenmar_test(test_e2e_bad_input SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_e2e_bad_input.cpp LIBS)
if(TARGET test_e2e_bad_input)
  target_compile_definitions(test_e2e_bad_input PRIVATE
    EXAMPLE_INIT_FILE="${PROJECT_SOURCE_DIR}/examples/Quenmar_init.txt")
endif()
