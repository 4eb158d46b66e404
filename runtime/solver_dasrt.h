// The default simulation loop: DAE integration with root finding, initial
// values, event handling on the output grid, every row to the run's sink.
#pragma once
#include <string>

#include "long_int.h"
#include "loop_end.h"

struct ResultColumns;
class ResultSink;
struct RunRequest;

class TerminateSimulationException {
public:
    double time;
    std::string message;
};

// What the integrator did in the last run of the loop, for benchmarks and
// the performance report: wall time inside DDASRT (measured only while
// dassl_timing is set) and its counters.
struct IntegrationStatistics {
    double seconds_in_integrator;
    long calls;
    long steps;
    long residual_evaluations;
    long root_evaluations;
    long matrix_evaluations;
};
extern IntegrationStatistics dassl_statistics;
// Set by a benchmark to have the clock read around every integrator call.
extern bool dassl_timing;
// The rows the last run of the loop counted before it started, from its
// output grid and the figures of its samplings (an upper bound of the rows
// it stores, except for the integrator's own steps in automatic output);
// -1 when the run ended before the count.
extern double dassl_counted_rows;

LoopEnd run_dassl_loop(const RunRequest& request, const ResultColumns& columns, ResultSink& sink);
