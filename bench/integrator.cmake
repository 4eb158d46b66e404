# Benchmark of the DAE integrator on the Robertson problem and on the main
# run's workload (a fast sine driven in stretches of 0.001).
quenmar_benchmark(bench_ddasrt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_ddasrt.cpp LIBS quenmar_integrator_program)
