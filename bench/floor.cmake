# The run against its arithmetic floor. floor_recorder records the model's
# residual and root-function calls of one run through linker wrappers (on
# the routines' C++ linker names); it links the plain libraries, built
# without link-time optimisation, under which the linker cannot wrap every
# call. bench_floor replays the calls alone and times the runs as processes.
add_executable(floor_recorder ${CMAKE_CURRENT_SOURCE_DIR}/floor_recorder.cpp)
target_link_libraries(floor_recorder PRIVATE quenmar_runtime)
target_compile_definitions(floor_recorder PRIVATE EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
target_link_options(floor_recorder PRIVATE
  -Wl,--wrap=_Z15functionDAE_resPdS_S_S_PiS_S0_
  -Wl,--wrap=_Z21function_zeroCrossingPiPdS0_S_S0_S0_S_)

quenmar_benchmark(bench_floor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_floor.cpp LIBS quenmar_runtime_program OWN_MAIN)
target_compile_definitions(bench_floor PRIVATE FLOOR_RECORDER="$<TARGET_FILE:floor_recorder>")
add_dependencies(bench_floor Quenmar floor_recorder)
