# The init file's layout: the reader's walk and the layout executable.
quenmar_test(test_init_layout SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_init_layout.cpp LIBS quenmar_runtime quenmar_model)
if(TARGET test_init_layout)
  target_compile_definitions(test_init_layout PRIVATE LAYOUT_BINARY="$<TARGET_FILE:Quenmar_layout>")
  add_dependencies(test_init_layout Quenmar_layout)
endif()
