// The fixed-step explicit Euler loop: no events, no initial value computation.
#pragma once
#include "long_int.h"
#include "model_interface.h"

int euler_main(int argc, char** argv, double& start, double& stop, double& step, long_int& outputSteps,
               double& tolerance);
void euler(sim_DATA* data, double* step, int (*f)());
