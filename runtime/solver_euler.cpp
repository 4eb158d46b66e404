// The fixed-step explicit Euler loop, the simple alternative to the DASSL
// loop: the model's initial assignments, one step of the state equations per
// step size, the outputs after each step and a row to the run's sink every
// d steps. No events and no initial value computation on this path: what
// the events at the start would do to the sources' periods is done by the
// initial assignments.
#include "solver_euler.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "dassl_helpers.h"
#include "result_sink.h"
#include "run_request.h"

namespace {
// The loop only ends if each step moves the time forward.
bool settings_usable(double start, double stop, double step)
{
    if (!(std::isfinite(step) && step > 0)) {
        std::cerr << "Error, the Euler method needs a positive finite step size, got " << step << "." << std::endl;
        return false;
    }
    if (start <= stop && (start + step == start || stop + step == stop)) {
        std::cerr << "Error, the step size " << step << " is too small to advance the time between " << start
                  << " and " << stop << "." << std::endl;
        return false;
    }
    return true;
}
}  // namespace

LoopEnd run_euler_loop(const RunRequest& request, const ResultColumns& columns, ResultSink& sink)
{
    const double start = request.start, stop = request.stop;
    if (!settings_usable(start, stop, request.step)) return ended_without_rows(-1);
    const double span = stop - start;
    double h = request.step;

    const std::int64_t n = saturated_trunc(span / h);
    const std::int64_t rows = 5 * (n + 2);
    if (sink.open(columns, rows, values_per_row(request, globalData)) != 0) {
        std::cout << "Internal error, allocating result data structures" << std::endl;
        return ended_without_rows(-1);
    }
    const ModelTable& model = *runModel;

    // No event follows at the start, so the sampling instants that fall on
    // it are applied with the initial assignments: the start window is open
    // for them while they run.
    globalData->initializing = 1;
    globalData->time = start;
    inSample = 1;
    openStartSampleWindow(start);
    model.initial_function();
    inSample = 0;
    resetSampleWindow();
    globalData->initializing = 0;

    if (sim_verbose) {
        std::cout << "Performed initial value calutation." << std::endl;
        std::cout << "Starting numerical solver at time " << start << std::endl;
    }

    // Steps between stored rows; at least 1, also when the span holds no
    // whole step or rounding makes the quotient fall just short of 1.
    std::int64_t d = 1;
    if (n != 0) {
        const std::int64_t quotient = saturated_trunc(span / (static_cast<double>(n) * h));
        if (quotient > 1) d = quotient;
    }

    double t = start;
    std::int64_t k = 0;
    globalData->time = t;
    if (start <= stop) {
        do {
            // Rounding can swallow the step anywhere between start and stop,
            // not only at the two ends; the run ends there with the rows so far.
            if (t + h == t) {
                std::cerr << "Error, the step size " << h << " is too small to advance the time at " << t
                          << "; simulation stopped." << std::endl;
                return LoopEnd{-1, true, -1};
            }
            euler_step(globalData, &h, model.functionODE);
            globalData->time = t + h;
            model.functionDAE_output();
            if ((k % d == 0 || t + h > stop) && !remember_point_and_store_row()) {
                // A row that cannot be stored ends the run with the rows so far.
                report_row_not_stored(globalData->time);
                return LoopEnd{1, true, 1};
            }
            t = t + h;
            k = k + 1;
        } while (t <= stop);
    }

    return LoopEnd{0, true, -1};
}

void euler_step(sim_DATA* data, double* step, int (*f)())
{
    runModel->setLocalData(data);
    f();
    for (long_int i = 0; i < data->stateCount; ++i) data->states[i] += data->statesDerivatives[i] * *step;
}
