// The event side of the runtime.
//
// The relation and sampling operators give the model continuous zero-crossing
// functions; the saved arrays hold the values from before an event, behind
// pre, edge and change. The event data keeps the sign each zero-crossing
// function had at the last check, queues the events that became due and runs
// the event iteration: queued events execute through the model's handlers
// until no discrete value changes any more. The DASSL loop calls it at the
// start, after the first step and at every root.
#include "simulation_events.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <new>

#include "model_interface.h"
#include "simulation_result.h"
#include "simulation_runtime.h"

std::vector<long_int> EventQueue;
double* gout = nullptr;
int* zeroCrossingEnabled = nullptr;

double* h_saved = nullptr;
double* x_saved = nullptr;
double* xd_saved = nullptr;
double* y_saved = nullptr;
int inSample = 0;
int inUpdate = 0;

namespace {
bool is_true(double v) { return v != 0.0; }

void evaluate_gout()
{
    function_zeroCrossing(&globalData->stateCount, &globalData->time, globalData->states,
                          &globalData->zeroCrossingCount, gout, nullptr, nullptr);
}

// The handling of one crossing: the model saves what it is about to change,
// then every dependent value is brought up to date.
void handle_crossing(long_int i)
{
    handleZeroCrossing(i);
    function_updateDependents();
    functionDAE_output();
}
}  // namespace

// ---------------------------------------------------------------------------
// Relations and sampling

double Less(double a, double b) { return a - b; }

double LessEq(double a, double b) { return a - b; }

double Greater(double a, double b) { return b - a; }

double GreaterEq(double a, double b) { return b - a; }

double Sample(double t, double start, double interval)
{
    constexpr double two_pi = 6.283185307179586;
    if (start - 0.25 * interval > t) return -1.0;
    return std::sin(two_pi * (t - start) / interval);
}

// The stretch of time whose instants the present event handling processes:
// (from, to], or the instants at `to` alone at the start of the run.
namespace {
double window_from = 0.0;
double window_to = 0.0;
bool window_at_start = false;

// How far apart a computed instant, the zero of its Sample function and the
// root found for it may lie through rounding alone: a few units in the last
// place of the times involved.
double instant_rounding(double t, double start)
{
    constexpr double rounding_ulps = 16.0;
    return rounding_ulps * unit_roundoff() * (std::fabs(t) + std::fabs(start));
}

// The number of instants reached by time t, rounding included.
double instants_through(double start, double interval, double t)
{
    const double reach = t + instant_rounding(t, start);
    if (std::isinf(interval)) return reach >= start ? 1.0 : 0.0;
    const double x = (reach - start) / interval;
    return x >= 0.0 ? std::floor(x) + 1.0 : 0.0;
}
}  // namespace

double sampleInstant(double start, double interval, double k) { return k == 0.0 ? start : start + k * interval; }

// The number of instants that lie before t by more than rounding: those that
// happened before a run starting at t.
double sampleInstantsBefore(double start, double interval, double t)
{
    if (!(interval > 0.0)) return 0.0;
    const double before = t - instant_rounding(t, start);
    if (std::isinf(interval)) return start < before ? 1.0 : 0.0;
    const double x = (before - start) / interval;
    return x > 0.0 ? std::ceil(x) : 0.0;
}

void openStartSampleWindow(double t)
{
    window_from = window_to = t;
    window_at_start = true;
}

void advanceSampleWindow(double t)
{
    window_from = window_to;
    window_to = t;
    window_at_start = false;
}

// True only while the event handling processes an instant of this sampling,
// whatever else the event is and however far the run has come.
double sample(double start, double interval)
{
    if (!inSample || !(interval > 0.0)) return 0.0;
    const double reached = instants_through(start, interval, window_to);
    const double earlier = window_at_start ? sampleInstantsBefore(start, interval, window_from)
                                           : instants_through(start, interval, window_from);
    return reached > earlier ? 1.0 : 0.0;
}

// ---------------------------------------------------------------------------
// Memory of previous values

void saveall()
{
    sim_DATA* d = globalData;
    std::copy(d->helpVars, d->helpVars + d->helpVarCount, h_saved);
    std::copy(d->states, d->states + d->stateCount, x_saved);
    std::copy(d->statesDerivatives, d->statesDerivatives + d->stateCount, xd_saved);
    std::copy(d->algebraics, d->algebraics + d->algebraicCount, y_saved);
}

void save(double& v)
{
    sim_DATA* d = globalData;
    if (sim_verbose) std::printf("save %s = %f\n", getName(&v), v);
    long_int i;
    if ((i = index_in_vector(d->helpVars, d->helpVarCount, &v)) >= 0) {
        if (h_saved) h_saved[i] = v;
    } else if ((i = index_in_vector(d->states, d->stateCount, &v)) >= 0) {
        if (x_saved) x_saved[i] = v;
    } else if ((i = index_in_vector(d->statesDerivatives, d->stateCount, &v)) >= 0) {
        if (xd_saved) xd_saved[i] = v;
    } else if ((i = index_in_vector(d->algebraics, d->algebraicCount, &v)) >= 0) {
        if (y_saved) y_saved[i] = v;
    }
}

double pre(double& v)
{
    sim_DATA* d = globalData;
    long_int i;
    if ((i = index_in_vector(d->states, d->stateCount, &v)) >= 0) return x_saved ? x_saved[i] : v;
    if ((i = index_in_vector(d->statesDerivatives, d->stateCount, &v)) >= 0) return xd_saved ? xd_saved[i] : v;
    if ((i = index_in_vector(d->algebraics, d->algebraicCount, &v)) >= 0) return y_saved ? y_saved[i] : v;
    if ((i = index_in_vector(d->helpVars, d->helpVarCount, &v)) >= 0) return h_saved ? h_saved[i] : v;
    return v;
}

bool edge(double& v) { return is_true(v) && !is_true(pre(v)); }

bool change(double& v) { return is_true(v) != is_true(pre(v)); }

// ---------------------------------------------------------------------------
// Event data

int initializeEventData()
{
    sim_DATA* d = globalData;
    const auto doubles = [](long_int n) { return new (std::nothrow) double[static_cast<std::size_t>(n)](); };
    gout = doubles(d->zeroCrossingCount);
    h_saved = doubles(d->helpVarCount);
    x_saved = doubles(d->stateCount);
    xd_saved = doubles(d->stateCount);
    y_saved = doubles(d->algebraicCount);
    zeroCrossingEnabled = new (std::nothrow) int[static_cast<std::size_t>(d->zeroCrossingCount)]();
    // No instant has been handled yet.
    window_from = window_to = -std::numeric_limits<double>::infinity();
    window_at_start = false;
    bool queue_ready = true;
    try {
        // Every id is queued at most once: crossings, when-clauses and -1.
        EventQueue.clear();
        EventQueue.reserve(static_cast<std::size_t>(d->zeroCrossingCount + d->helpVarCount + 1));
    } catch (const std::bad_alloc&) {
        queue_ready = false;
    }
    if (!gout || !h_saved || !x_saved || !xd_saved || !y_saved || !zeroCrossingEnabled || !queue_ready) {
        std::cerr << "Could not allocate memory for global event data structures" << std::endl;
        deinitializeEventData();
        return -1;
    }
    return 0;
}

void deinitializeEventData()
{
    for (double** v : {&gout, &h_saved, &x_saved, &xd_saved, &y_saved}) {
        delete[] * v;
        *v = nullptr;
    }
    delete[] zeroCrossingEnabled;
    zeroCrossingEnabled = nullptr;
}

void calcEnabledZeroCrossings()
{
    const long_int ng = globalData->zeroCrossingCount;
    std::fill(zeroCrossingEnabled, zeroCrossingEnabled + ng, 1);
    evaluate_gout();
    for (long_int i = 0; i < ng; ++i) zeroCrossingEnabled[i] = gout[i] > 0 ? 1 : gout[i] < 0 ? -1 : 0;
}

void AddEvent(long_int id)
{
    if (std::find(EventQueue.begin(), EventQueue.end(), id) == EventQueue.end()) EventQueue.push_back(id);
}

// ---------------------------------------------------------------------------
// Event execution and iteration

bool ExecuteNextEvent(double* t)
{
    if (EventQueue.empty()) return false;
    const long_int id = EventQueue.front();
    const long_int ng = globalData->zeroCrossingCount;
    if (sim_verbose) std::printf("Executing event id:%ld\n", static_cast<long>(id));
    if (id >= ng) {
        globalData->time = *t;
        function_when(static_cast<int>(id - ng));
    } else if (id >= 0) {
        globalData->time = *t;
        handle_crossing(id);
    }
    function_updateDependents();
    emit();
    EventQueue.erase(EventQueue.begin());
    return true;
}

int StartEventIteration(double* t)
{
    for (int pass = 0; !EventQueue.empty(); ++pass) {
        if (pass == MAX_EVENT_ITERATIONS) {
            EventQueue.clear();
            inSample = 0;
            return -1;
        }
        calcEnabledZeroCrossings();
        while (ExecuteNextEvent(t)) {
        }
        inSample = 0;
        saveall();
        globalData->time = *t;
        function_updateDependents();
        CheckForNewEvents(t);
    }
    return 0;
}

void CheckForNewEvents(double* t)
{
    globalData->time = *t;
    if (checkForDiscreteVarChanges()) AddEvent(-1);
    evaluate_gout();
    for (long_int i = 0; i < globalData->zeroCrossingCount; ++i)
        if (gout[i] < 0) AddEvent(i);
}

int CheckForInitialEvents(double* t)
{
    globalData->time = *t;
    if (sim_verbose) std::cout << "Check for initial events." << std::endl;
    int passes = 0;
    while (checkForDiscreteVarChanges()) {
        if (++passes > MAX_EVENT_ITERATIONS) return -1;
        saveall();
        function_updateDependents();
    }
    evaluate_gout();
    for (long_int i = 0; i < globalData->zeroCrossingCount; ++i) {
        if (gout[i] < 0 || zeroCrossingEnabled[i] == 0) {
            if (sim_verbose) std::cout << "adding event " << i << " at initialization" << std::endl;
            AddEvent(i);
        }
    }
    return 0;
}

void StateEventHandler(long_int* roots, double* t)
{
    inSample = 1;
    advanceSampleWindow(*t);
    for (long_int i = 0; i < globalData->zeroCrossingCount; ++i)
        if (roots[i]) handle_crossing(i);
}

int checkForInitialZeroCrossings(long_int* /*roots*/)
{
    if (sim_verbose) std::cout << "checkForIntialZeroCrossings" << std::endl;
    const long_int ng = globalData->zeroCrossingCount;
    for (long_int i = 0; i < ng; ++i) zeroCrossingEnabled[i] = zeroCrossingEnabled[i] == 0 ? 1 : 0;
    evaluate_gout();
    for (long_int i = 0; i < ng; ++i)
        if (zeroCrossingEnabled[i] && gout[i] != 0) handle_crossing(i);
    emit();
    CheckForNewEvents(&globalData->time);
    const int result = StartEventIteration(&globalData->time);
    saveall();
    calcEnabledZeroCrossings();
    if (sim_verbose) std::cout << "checkForIntialZeroCrossings done." << std::endl;
    return result;
}
