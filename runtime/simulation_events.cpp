// The event side of the simulation loops.
//
// The event data keeps the sign each zero-crossing function had at the last
// check, queues the events that became due and runs the event iteration:
// queued events execute through the model's handlers until no discrete value
// changes any more. The DASSL loop calls it at the start, after the first
// step and at every root. The operators the model calls (relations,
// sampling, pre, edge, AddEvent) are in model_support.cpp.
#include "simulation_events.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <new>

#include "dassl_helpers.h"
#include "model_interface.h"

double* gout = nullptr;

namespace {
void evaluate_gout()
{
    runModel->function_zeroCrossing(&globalData->stateCount, &globalData->time, globalData->states,
                          &globalData->zeroCrossingCount, gout, nullptr, nullptr);
}

// The handling of one crossing: the model saves what it is about to change,
// then every dependent value is brought up to date.
void handle_crossing(long_int i)
{
    runModel->handleZeroCrossing(i);
    runModel->function_updateDependents();
    runModel->functionDAE_output();
}
}  // namespace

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
    // No instant has been handled yet, and the model declares its samplings
    // afresh with its initial values.
    resetSampleWindow();
    resetSamplings();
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

// ---------------------------------------------------------------------------
// Event execution and iteration

bool ExecuteNextEvent(double* t)
{
    if (EventQueue.empty()) return false;
    const long_int id = EventQueue.front();
    const long_int ng = globalData->zeroCrossingCount;
    if (sim_verbose) std::cout << "Executing event id:" << id << "\n";
    if (id >= ng) {
        globalData->time = *t;
        runModel->function_when(static_cast<int>(id - ng));
    } else if (id >= 0) {
        globalData->time = *t;
        handle_crossing(id);
    }
    runModel->function_updateDependents();
    remember_point_and_store_row();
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
        save_all_as_previous();
        globalData->time = *t;
        runModel->function_updateDependents();
        CheckForNewEvents(t);
    }
    return 0;
}

void CheckForNewEvents(double* t)
{
    globalData->time = *t;
    if (runModel->checkForDiscreteVarChanges()) AddEvent(-1);
    evaluate_gout();
    for (long_int i = 0; i < globalData->zeroCrossingCount; ++i)
        if (gout[i] < 0) AddEvent(i);
}

int CheckForInitialEvents(double* t)
{
    globalData->time = *t;
    if (sim_verbose) std::cout << "Check for initial events." << std::endl;
    int passes = 0;
    while (runModel->checkForDiscreteVarChanges()) {
        if (++passes > MAX_EVENT_ITERATIONS) return -1;
        save_all_as_previous();
        runModel->function_updateDependents();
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
    remember_point_and_store_row();
    CheckForNewEvents(&globalData->time);
    const int result = StartEventIteration(&globalData->time);
    save_all_as_previous();
    calcEnabledZeroCrossings();
    if (sim_verbose) std::cout << "checkForIntialZeroCrossings done." << std::endl;
    return result;
}
