quenmar_benchmark(bench_minimizers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_minimizers.cpp
  LIBS quenmar_nelmead_program quenmar_newuoa_program)
