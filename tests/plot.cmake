# The plot script, run on result files of the built program.
quenmar_test(test_plot SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_plot.cpp LIBS)
if(TARGET test_plot)
  target_compile_definitions(test_plot PRIVATE PLOT_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/plot.sh")
endif()
