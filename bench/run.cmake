quenmar_benchmark(bench_run SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_run.cpp LIBS quenmar_runtime_program quenmar_model_program)
add_dependencies(bench_run Quenmar)
