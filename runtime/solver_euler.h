// The fixed-step explicit Euler loop: no events, no initial value computation.
#pragma once
#include "long_int.h"
#include "loop_end.h"
#include "model_interface.h"

struct ResultColumns;
class ResultSink;
struct RunRequest;

LoopEnd run_euler_loop(const RunRequest& request, const ResultColumns& columns, ResultSink& sink);
// One Euler step of the record's states with the derivatives f computes.
void euler_step(sim_DATA* data, double* step, int (*f)());
