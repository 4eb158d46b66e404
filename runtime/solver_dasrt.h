// The default simulation loop: DAE integration with root finding, initial
// values, event handling on the output grid, and the result file.
#pragma once
#include <string>

#include "long_int.h"

class TerminateSimulationException {
public:
    double time;
    std::string message;
};

int dassl_main(int argc, char** argv, double& start, double& stop, double& step, long_int& outputSteps,
               double& tolerance);
