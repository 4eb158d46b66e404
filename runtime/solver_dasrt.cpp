// The default simulation loop.
//
// run_dassl_loop prepares the integrator's work data and the output grid, lets
// the model compute its bound parameters and consistent initial values,
// handles the events present at the start, and then drives DDASRT from
// output point to output point. At every root it steps just past the root,
// runs the event iteration and restarts the integrator. Every output point
// and every event leaves a row in the run's sink, whose rows are kept at the
// end, also when the run ends early: an early end is a thrown
// TerminateSimulationException, caught here. A run whose rows, counted from
// the output grid and the figures the model declares for its samplings, the
// result table could never hold is refused before it starts; a sampling
// whose instants the loop cannot tell apart stops it where they begin. Each
// phase of a run is a function of its own, in the order the run goes
// through them.
#include "solver_dasrt.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ddasrt.h"
#include "dassl_helpers.h"
#include "model_interface.h"
#include "result_sink.h"
#include "run_request.h"
#include "simulation_events.h"
#include "simulation_init.h"

IntegrationStatistics dassl_statistics;
bool dassl_timing = false;
double dassl_counted_rows = -1.0;

namespace {
// The integrator's work data for one run.
struct Integration {
    explicit Integration(const sim_DATA* d)
        : lrw((d->stateCount + 9) * d->stateCount + 3 * d->zeroCrossingCount + 52),
          liw(d->stateCount + 20),
          rwork(static_cast<std::size_t>(lrw), 0.0),
          iwork(static_cast<std::size_t>(liw), 0),
          jroot(static_cast<std::size_t>(d->zeroCrossingCount), 0),
          saved_roots(jroot.size(), 0),
          residual(static_cast<std::size_t>(d->stateCount), 0.0)
    {
    }

    long_int info[15] = {};
    double rtol = 1e-5;
    double atol = 1e-5;
    long_int idid = 0;
    long_int lrw;
    long_int liw;
    std::vector<double> rwork;
    std::vector<long_int> iwork;
    std::vector<long_int> jroot;
    std::vector<long_int> saved_roots;
    std::vector<double> residual;
    long_int ipar = 0;
    double tout = 0.0;
};

// One call of the integrator towards run.tout on the record's vectors. The
// integrator's counters (steps, residuals, matrices, root functions) are in
// IWORK(11), IWORK(12), IWORK(13) and IWORK(16); they restart with every
// restart of the integrator, so they are summed per call.
void integrate(Integration& run)
{
    sim_DATA* d = globalData;
    const auto counter = [&run](int slot) { return static_cast<long>(run.iwork[static_cast<std::size_t>(slot - 1)]); };
    const bool restart = run.info[0] == 0;
    const long steps = restart ? 0 : counter(11), residuals = restart ? 0 : counter(12);
    const long matrices = restart ? 0 : counter(13), roots = restart ? 0 : counter(16);
    const auto begin = dassl_timing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const double from = d->time;
    DDASRT(runModel->functionDAE_res, &d->stateCount, &d->time, d->states, d->statesDerivatives, &run.tout, run.info,
           &run.rtol, &run.atol, &run.idid, run.rwork.data(), &run.lrw, run.iwork.data(), &run.liw, d->algebraics,
           &run.ipar, no_jacobian, runModel->function_zeroCrossing, &d->zeroCrossingCount, run.jroot.data());
    // The loop only ever integrates forward. A root reported before the time
    // the call started from comes from a root search at the very start of a
    // step whose trial point rounded below it (x1 - (x1 - x0) is 0 when x0
    // vanishes beside x1); the root is taken where the call started, so
    // that no row goes back in time.
    if (d->time < from) d->time = from;
    if (dassl_timing)
        dassl_statistics.seconds_in_integrator +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ++dassl_statistics.calls;
    dassl_statistics.steps += counter(11) - steps;
    dassl_statistics.residual_evaluations += counter(12) - residuals;
    dassl_statistics.matrix_evaluations += counter(13) - matrices;
    dassl_statistics.root_evaluations += counter(16) - roots;
}

// The loop's own residual evaluation, which brings the outputs up to date.
void evaluate_residual(Integration& run)
{
    sim_DATA* d = globalData;
    runModel->functionDAE_res(&d->time, d->states, d->statesDerivatives, run.residual.data(), nullptr, nullptr,
                              nullptr);
    runModel->functionDAE_output();
}

TerminateSimulationException terminate_with(const std::string& message)
{
    return TerminateSimulationException{globalData->time, message};
}

// Ends the run when the events kept triggering each other: the rows so far
// are kept and written, and the run fails.
void check_event_iteration(int status, int& result)
{
    if (status == 0) return;
    std::cerr << "Error, the events at time " << globalData->time << " kept triggering each other for "
              << MAX_EVENT_ITERATIONS << " passes of the event iteration; simulation stopped." << std::endl;
    result = 1;
    throw terminate_with("");
}

// Ends the run at time t when the instants of a sampling follow each other
// there closer than the loop can take them one at a time: the loop steps
// step_past beyond t (past the start, or past a root), and the next instant
// would lie within that step (or within the rounding of the times), so that
// events would pile up without the time advancing. Decided from the figures
// of the samplings and of the step alone.
void check_sampling_resolution(double t, double step_past, int& result)
{
    for (int i = 0; i < samplingCount; ++i) {
        if (!samplingBelowResolution(*samplings[i].start, *samplings[i].interval, t, step_past)) continue;
        std::cerr << "Error, events at time " << t
                  << " follow each other without the time advancing; simulation stopped." << std::endl;
        result = 1;
        throw terminate_with("");
    }
}

// Rows reserved before the run: the grid points and a margin for the rows of
// events; the table grows when a run needs more. The sign (automatic output)
// is kept.
std::int64_t planned_rows(std::int64_t points)
{
    constexpr std::int64_t margin = 256;
    const std::int64_t rows = (points < 0 ? -points : points);
    const std::int64_t planned = rows + rows / 4 + margin;
    return points < 0 ? -planned : planned;
}

// A row that cannot be stored ends the run: the rows so far are written and
// the run fails. Reported once, however many rows are refused after it.
void row_not_stored(bool& reported, int& result)
{
    result = 1;
    if (reported) return;
    reported = true;
    report_row_not_stored(globalData->time);
}

// Set-up: the integrator's work data, or none when it cannot be allocated.
std::unique_ptr<Integration> allocate_integration()
{
    try {
        return std::make_unique<Integration>(globalData);
    } catch (const std::bad_alloc&) {
        std::cout << "Internal error, allocating integrator work data" << std::endl;
        return nullptr;
    }
}

// Clears the help variables and applies the tolerance the run was given, if
// any.
void prepare_integration(Integration& run, double tolerance)
{
    sim_DATA* d = globalData;
    for (long_int k = 0; k < d->helpVarCount; ++k) d->helpVars[k] = 0.0;
    inUpdate = 0;
    if (tolerance != 0) run.rtol = run.atol = tolerance;
}

// The output grid: the step between output points (a negative outputSteps
// asks for automatic output, a row at every integrator step) and the number
// of points planned, which is returned in 64 bits. numpoints keeps their
// sign, which selects the automatic-output mode, saturated to its own range.
// The model's time is set to the start.
std::int64_t plan_output_grid(Integration& run, double start, double stop, double& step, long_int outputSteps)
{
    const double span = stop - start;
    std::int64_t points = 0;
    if (outputSteps > 0) {
        step = span / outputSteps;
    } else if (outputSteps < 0) {
        run.info[2] = 1;
        points = -(saturated_trunc(span * 10000) + 2);
        step = span;
    }
    if (outputSteps >= 0) {
        if (step == 0) step = 0.001;
        points = saturated_trunc(span / step) + 2;
    }
    numpoints = static_cast<long_int>(std::clamp<std::int64_t>(points, std::numeric_limits<long_int>::min(),
                                                               std::numeric_limits<long_int>::max()));
    globalData->time = start;
    return points;
}

// The event data and the result table for the planned points; false, with
// the reason on standard output, when either cannot be allocated.
bool allocate_event_and_result_storage(const RunRequest& request, const ResultColumns& columns, ResultSink& sink,
                                       std::int64_t points)
{
    if (initializeEventData() != 0) {
        std::cout << "Internal error, allocating event data structures" << std::endl;
        return false;
    }
    if (sink.open(columns, planned_rows(points), values_per_row(request, globalData)) != 0) {
        std::cout << "Internal error, allocating result data structures" << std::endl;
        deinitializeEventData();
        return false;
    }
    if (sim_verbose) std::cout << "Allocated simulation data storage" << std::endl;
    return true;
}

// The parameters bound to other parameters; false, with the reason on
// standard output, when the model cannot compute them.
bool compute_bound_parameters()
{
    if (runModel->bound_parameters() != 0) {
        std::cout << "Error calculating bound parameters" << std::endl;
        deinitializeEventData();
        return false;
    }
    if (sim_verbose) std::cout << "Calculated bound parameters" << std::endl;
    return true;
}

// Start-up: consistent initial values with the chosen method.
void compute_initial_values(const char* method)
{
    sim_DATA* d = globalData;
    d->initializing = 1;
    runModel->initial_function();
    storeExtrapolationData();
    storeExtrapolationData();
    if (initialize(method) != 0) throw terminate_with("Error in initialization. Storing results and exiting.\n");
}

// The name of the parameter at v, or a description for any other value.
std::string parameter_name(const double* v)
{
    const sim_DATA* d = globalData;
    const long_int i = index_in_vector(d->parameters, d->parameterCount, v);
    return i >= 0 && d->parameterNames ? d->parameterNames[i] : "a sampling interval";
}

// The instants of a sampling that a run from start to stop handles after
// its start, with the root in the middle of the interval before the first
// of them: at most two more than the instants between the times, which are
// known to within one.
double instants_after_start(const Sampling& s, double start, double stop)
{
    const double between = sampleInstantsBetween(*s.start, *s.interval, start, stop);
    if (std::isinf(*s.interval) || !(*s.interval > 0.0) || !std::isfinite(*s.start) || *s.start > stop)
        return between;
    return std::floor(between) + 2;
}

// Whether the loop cannot tell the instants of a sampling apart where they
// begin, and so stops the run there (check_sampling_resolution): at the
// start, for a sampling begun by then, or at its first instant after the
// start, when that lies after 0 (from there on the step past a root, taken
// from a later target, is no shorter than the one at the instant).
bool unresolved_where_it_begins(const Sampling& s, double start)
{
    if (samplingBelowResolution(*s.start, *s.interval, start, calcTinyStep(start))) return true;
    return *s.start > start && *s.start > 0.0 &&
           samplingBelowResolution(*s.start, *s.interval, *s.start, calcTinyStep(*s.start));
}

// The rows of a sampling's instants, as the model declared them: stops
// count a row each when the output step stores one after every stop. The
// instants of a sampling that stops the run where they begin are never
// stored; such a run is still refused when the fewest rows its instants
// would store if the loop could take them, two roots of 2 rows an instant,
// are more than the table holds: 4 (N - 3) for N instants in the span,
// known to within one, past the first tiny step and before the stop.
double sampling_rows(const Sampling& s, double start, double stop, double instants, bool row_per_stop)
{
    if (unresolved_where_it_begins(s, start))
        return std::fmax(4 * (sampleInstantsBetween(*s.start, *s.interval, start, stop) - 3), 0.0);
    // n instants of r rows: 0 when either is (also for infinitely many).
    const auto rows = [row_per_stop](double n, const InstantRows& r) {
        const double each = r.rows + (row_per_stop ? r.stops : 0.0);
        return n > 0 && each > 0 ? n * each : 0.0;
    };
    const double leading = std::fmin(instants, s.rows.leading);
    return rows(leading, s.rows.each) + rows(instants - leading, s.rows.later) + rows(1, s.rows.once);
}

// Whether x is a whole number, to within the rounding of the figures it is
// computed from.
bool whole(double x)
{
    constexpr double rounding = 1e-9;
    return std::isfinite(x) && std::fabs(x - std::nearbyint(x)) <= rounding * std::fmax(1.0, std::fabs(x));
}

// The roots of the Sample functions of two samplings that fall together and
// are found as one: the roots of a sampling lie every half interval from its
// start, and where the half interval of one is a whole multiple of the
// other's and its start lies on the other's roots, each root of the coarser
// sampling (two an instant, from the later start on) is one of the finer's.
// Such roots differ by rounding at most, far less than the root finder
// tells apart. The rows of sampling i that an earlier one stores already,
// counted low.
double shared_rows(int i, double start, double stop, bool row_per_stop)
{
    const double per_instant = 2 * 2 + (row_per_stop ? 2 : 0);
    const auto counted_apart = [start](const Sampling& s) {
        return *s.interval > 0.0 && !std::isinf(*s.interval) && std::isfinite(*s.start) &&
               !unresolved_where_it_begins(s, start);
    };
    const Sampling& a = samplings[i];
    if (!counted_apart(a)) return 0.0;
    for (int j = 0; j < i; ++j) {
        const Sampling& b = samplings[j];
        if (!counted_apart(b)) continue;
        const Sampling& coarse = *a.interval >= *b.interval ? a : b;
        const Sampling& fine = *a.interval >= *b.interval ? b : a;
        const double half = 0.5 * *fine.interval;
        if (!whole(*coarse.interval / *fine.interval) || !whole((*coarse.start - *fine.start) / half)) continue;
        // Fewer by the one the instants are known to within, and by the
        // instant at the later start, whose root the other may miss.
        const double from = std::fmax(start, std::fmax(*a.start, *b.start));
        const double instants = sampleInstantsBetween(*coarse.start, *coarse.interval, from, stop);
        return instants > 2 ? per_instant * (std::floor(instants) - 2) : 0.0;
    }
    return 0.0;
}

// The rows the run will store, counted before it from the output grid and
// the figures of the samplings: an upper bound. The grid stores its points,
// the start and the end (planned, one more for a grid aligned to multiples
// of its step); the events at the start and those of the first tiny step
// store a row each, at most every crossing and when-clause and a pass of
// the iteration each, besides the start row and the one after the tiny
// step; each sampling's instants what the model declared. With a step no
// longer than the stride of newTime (dassl_helpers.cpp), and in automatic
// output, the output step stores a row after every stop of the integrator
// too. Automatic output also stores every step of the integrator, which no
// figure tells: there the count is the rows the events alone store.
double counted_rows(std::int64_t points, double step, double start, double stop, int& largest)
{
    const sim_DATA* d = globalData;
    constexpr double stride = 0.001;
    const bool automatic = points < 0;
    const bool row_per_stop = automatic || step <= stride;
    double rows = automatic ? 2.0 : static_cast<double>(points) + 1;
    rows += 2 * (static_cast<double>(d->zeroCrossingCount) + static_cast<double>(d->helpVarCount) + 2) + 2;
    largest = -1;
    double most = 0.0;
    for (int i = 0; i < samplingCount; ++i) {
        const double instants = instants_after_start(samplings[i], start, stop);
        const double own = sampling_rows(samplings[i], start, stop, instants, row_per_stop) -
                           shared_rows(i, start, stop, row_per_stop);
        rows += own;
        if (own > most || largest < 0) {
            most = own;
            largest = i;
        }
    }
    return rows;
}

// Refuses, before the run, a run whose rows the result table cannot hold:
// the rows counted (counted_rows) are more than the rows of the run's width
// that the table can index, as it counts its doubles in an int. The message
// names the sampling whose instants store the most rows, and the number of
// its instants from the start to the stop time.
bool sampling_rows_fit(double start, double stop, std::int64_t points, double step, const ResultSink& sink)
{
    const std::int64_t table_rows = std::numeric_limits<int>::max() / sink.columns().width();
    int largest = -1;
    dassl_counted_rows = counted_rows(points, step, start, stop, largest);
    if (!(dassl_counted_rows > static_cast<double>(table_rows)) || largest < 0) return true;
    const double* interval = samplings[largest].interval;
    const double events = sampleInstantsBetween(*samplings[largest].start, *interval, start, stop);
    std::cerr << "Error, " << parameter_name(interval) << " = " << *interval << " gives ";
    if (std::isinf(events)) std::cerr << "more than " << std::numeric_limits<double>::max();
    else std::cerr << events;
    std::cerr << " sampling events from the start to the stop time, more than the result can hold (" << table_rows
              << " rows); simulation not started." << std::endl;
    return false;
}

// The events present at the start. Sampling instants at the start time are
// handled here, once; a sampling too fine for the first tiny step past the
// start ends the run here.
void handle_initial_events(int& result)
{
    sim_DATA* d = globalData;
    check_sampling_resolution(d->time, calcTinyStep(d->time), result);
    if (sim_verbose) std::cout << "Checking events at initialization (at time " << d->time << ")." << std::endl;
    inSample = 1;
    openStartSampleWindow(d->time);
    runModel->function_updateDependents();
    check_event_iteration(CheckForInitialEvents(&d->time), result);
    check_event_iteration(StartEventIteration(&d->time), result);
}

// The derivatives and outputs at the start, from the initial values.
void compute_initial_derivatives(double start)
{
    if (sim_verbose) std::cout << "Starting numerical solver at time " << start << std::endl;
    if (runModel->functionODE() != 0) throw terminate_with("Error calculating initial derivatives\n");
    if (runModel->functionDAE_output() != 0 || runModel->functionDAE_output2() != 0)
        throw terminate_with("Error calculating initial derivatives\n");
}

// Stores the start point as the first row and aims the integrator a tiny
// step ahead. False, with the reason on standard output, when the row cannot
// be stored: then the run ends at once, its rows not handed on.
bool store_start_point(Integration& run)
{
    sim_DATA* d = globalData;
    run.tout = d->time + calcTinyStep(d->time);
    runModel->function_updateDependents();
    save_all_as_previous();
    if (!remember_point_and_store_row()) {
        std::cout << "Error, not enough space to save data" << std::flush;
        deinitializeEventData();
        return false;
    }
    calcEnabledZeroCrossings();
    d->initializing = 0;
    return true;
}

// The first integrator call: a tiny step from the start, which also finds
// the zero crossings present there. Then the first output point is the
// target.
void take_first_tiny_step(Integration& run, double step, double stop, int& result)
{
    sim_DATA* d = globalData;
    if (sim_verbose) std::cout << "calling DDASRT from " << d->time << " to " << run.tout << std::endl;
    run.info[0] = 0;
    integrate(run);
    check_event_iteration(checkForInitialZeroCrossings(run.jroot.data()), result);
    if (!integrator_can_go_on(run.idid, &run.atol, &run.rtol)) throw terminate_with("");
    run.info[0] = 1;
    evaluate_residual(run);
    run.tout = newTime(run.tout, step, stop);
}

// A root: store it, step just past it, handle the events there, and restart
// the integrator. A root that cannot be stored leaves run.idid at -99, which
// ends the loop.
void handle_root(Integration& run, double stop, double U, int& result, bool& row_lost)
{
    sim_DATA* d = globalData;
    if (sim_verbose) {
        std::cout.precision(20);
        std::cout << "found event at time " << d->time << std::endl;
    }
    if (!remember_point_and_store_row()) {
        std::cout << "Too many points" << std::endl;
        run.idid = -99;
        return;
    }
    save_all_as_previous();
    run.info[0] = 1;
    run.tout = d->time + calcTinyStep(run.tout);
    run.saved_roots = run.jroot;
    integrate(run);
    run.jroot = run.saved_roots;

    if (sim_verbose) std::cout << "Checking events at time " << d->time << std::endl;
    calcEnabledZeroCrossings();
    StateEventHandler(run.jroot.data(), &d->time);
    CheckForNewEvents(&d->time);
    check_event_iteration(StartEventIteration(&d->time), result);
    if (!remember_point_and_store_row()) {
        row_not_stored(row_lost, result);
        throw terminate_with("");
    }
    if (sim_verbose) std::cout << "Done checking events at time " << d->time << std::endl;

    save_all_as_previous();
    run.info[0] = 0;
    run.tout = d->time + 8 * U * std::fabs(d->time);
    if (d->time >= stop) throw terminate_with("");
    calcEnabledZeroCrossings();
    integrate(run);
    if (!integrator_can_go_on(run.idid, &run.atol, &run.rtol)) throw terminate_with("");
    evaluate_residual(run);
    run.info[0] = 1;
}

// An output step: store a grid point when one was reached, then go on
// towards the next target.
void integrate_to_next_output(Integration& run, double step, double stop, int& result, bool& row_lost)
{
    sim_DATA* d = globalData;
    if (numpoints < 0 || d->emitRequested) {
        d->emitRequested = 0;
        if (!remember_point_and_store_row()) {
            std::cout << "Error, could not save data. Not enought space." << std::endl;
            row_not_stored(row_lost, result);
            throw terminate_with("");
        }
    }
    save_all_as_previous();
    run.tout = newTime(d->time, step, stop);
    if (d->time >= stop) throw terminate_with("");
    calcEnabledZeroCrossings();
    integrate(run);
    evaluate_residual(run);
}

// From output point to output point until the stop time, the roots on the
// way handled as they come; then the final outputs.
void integrate_to_stop(Integration& run, double step, double stop, double U, int& result, bool& row_lost)
{
    sim_DATA* d = globalData;
    while (d->time < stop && run.idid > 0) {
        while (run.idid == 4) {
            check_sampling_resolution(d->time, calcTinyStep(run.tout), result);
            handle_root(run, stop, U, result, row_lost);
        }
        if (run.idid == -99) continue;
        integrate_to_next_output(run, step, stop, result, row_lost);
    }
    runModel->functionDAE_output2();
    if (sim_verbose) std::cout << "Simulation stopped at time " << d->time << std::endl;
}

// An early end: its message.
void report_early_end(const TerminateSimulationException& end) { std::cout << end.message << std::endl; }

// Ending: the end point and the failure report; the rows are kept. Returns
// what the run returns.
LoopEnd finish_run(std::unique_ptr<Integration> allocated, int result, bool row_lost)
{
    sim_DATA* d = globalData;
    if (!remember_point_and_store_row()) {
        std::cout << "Error, could not save data. Not enought space." << std::endl;
        row_not_stored(row_lost, result);
    }
    if (allocated->idid < 0) {
        std::cerr << "Error, simulation stopped at time: " << d->time << std::endl;
        std::cerr << "Result written to file." << std::endl;
        result = 1;
    }
    allocated.reset();
    deinitializeEventData();
    return LoopEnd{result, true, -1};
}

}  // namespace

LoopEnd run_dassl_loop(const RunRequest& request, const ResultColumns& columns, ResultSink& sink)
{
    int result = 0;
    bool row_lost = false;
    dassl_statistics = IntegrationStatistics{};
    dassl_counted_rows = -1.0;
    const double start = request.start, stop = request.stop;
    double step = request.step;

    const double U = unit_roundoff();
    std::unique_ptr<Integration> allocated = allocate_integration();
    if (!allocated) return ended_without_rows(-1);
    Integration& run = *allocated;
    prepare_integration(run, request.tolerance);
    const std::int64_t points = plan_output_grid(run, start, stop, step, request.outputSteps);
    if (!allocate_event_and_result_storage(request, columns, sink, points) || !compute_bound_parameters())
        return ended_without_rows(-1);

    try {
        compute_initial_values(request.init_method_given ? request.init_method.c_str() : nullptr);
        if (!sampling_rows_fit(start, stop, points, step, sink)) {
            deinitializeEventData();
            return ended_without_rows(1);
        }
        handle_initial_events(result);
        compute_initial_derivatives(start);
        if (!store_start_point(run)) return ended_without_rows(-1);
        take_first_tiny_step(run, step, stop, result);
        integrate_to_stop(run, step, stop, U, result, row_lost);
    } catch (TerminateSimulationException& end) {
        report_early_end(end);
    }
    return finish_run(std::move(allocated), result, row_lost);
}
