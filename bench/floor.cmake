# The run against its arithmetic floor. floor_recorder records the model's
# residual and root-function calls of one run, through a copy of the model's
# table whose two routines record each call; it links the plain libraries.
# bench_floor replays the calls alone and times the runs as processes.
add_executable(floor_recorder ${CMAKE_CURRENT_SOURCE_DIR}/floor_recorder.cpp)
target_link_libraries(floor_recorder PRIVATE quenmar_runtime quenmar_model)
target_compile_definitions(floor_recorder PRIVATE EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")

quenmar_benchmark(bench_floor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_floor.cpp LIBS quenmar_runtime_program quenmar_model_program OWN_MAIN)
target_compile_definitions(bench_floor PRIVATE FLOOR_RECORDER="$<TARGET_FILE:floor_recorder>")
add_dependencies(bench_floor Quenmar floor_recorder)
