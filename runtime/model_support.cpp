// What the model's code calls in the runtime, and the state behind it.
//
// The relation and sampling operators give the model continuous zero-crossing
// functions; the saved arrays hold the values from before an event, behind
// pre, edge and change; AddEvent queues an event for the event iteration
// (simulation_events.cpp) to execute; the samplings the model declares let
// the loop judge from their figures alone whether their instants can be
// handled one by one and stored. This library sits below both the model
// and the simulation loops: the model links it, the loops link both, and
// nothing here calls the model.
#include "model_support.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <limits>

extern "C" double dlamch_(const char* cmach, std::size_t cmach_length);

sim_DATA* globalData = nullptr;
const ModelTable* runModel = nullptr;
int sim_verbose = 0;
int modelErrorCode = 0;

std::vector<long_int> EventQueue;
int* zeroCrossingEnabled = nullptr;

double* h_saved = nullptr;
double* x_saved = nullptr;
double* xd_saved = nullptr;
double* y_saved = nullptr;
int inSample = 0;
int inUpdate = 0;

// ---------------------------------------------------------------------------
// Shared helpers

double unit_roundoff()
{
    static const double precision = dlamch_("P", 1);
    return precision;
}

// Position of v in a vector of count doubles, or -1 when v lies outside it.
// Only std::less is used to order the pointers, which is defined for pointers
// into unrelated arrays.
long_int index_in_vector(const double* vector, long_int count, const double* v)
{
    if (!vector || count <= 0) return -1;
    const std::less<const double*> before;
    if (before(v, vector) || !before(v, vector + count)) return -1;
    for (long_int i = 0; i < count; ++i)
        if (vector + i == v) return i;
    return -1;
}

namespace {
bool is_true(double v) { return v != 0.0; }

// The name of the variable at v from the record's name tables, looked up in
// the order the model's getName takes (algebraics, derivatives, states); ""
// for any other value.
const char* name_in_record(const double* v)
{
    const sim_DATA* d = globalData;
    const auto name = [](const char* const* names, long_int i) { return names ? names[i] : ""; };
    long_int i;
    if ((i = index_in_vector(d->algebraics, d->algebraicCount, v)) >= 0) return name(d->algebraicNames, i);
    if ((i = index_in_vector(d->statesDerivatives, d->stateCount, v)) >= 0) return name(d->derivativeNames, i);
    if ((i = index_in_vector(d->states, d->stateCount, v)) >= 0) return name(d->stateNames, i);
    return "";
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
    if (!(interval > 0.0) || start - 0.25 * interval > t) return -1.0;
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

void resetSampleWindow()
{
    window_from = window_to = -std::numeric_limits<double>::infinity();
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
// The model's samplings, and what their figures allow

Sampling samplings[MAX_SAMPLINGS] = {};
int samplingCount = 0;

void declareSampling(const double& start, const double& interval, const SamplingRows& rows)
{
    for (int i = 0; i < samplingCount; ++i)
        if (samplings[i].start == &start && samplings[i].interval == &interval) {
            samplings[i].rows = rows;
            return;
        }
    assert(samplingCount < MAX_SAMPLINGS);
    samplings[samplingCount++] = {&start, &interval, rows};
}

void resetSamplings() { samplingCount = 0; }

// A sampling whose start is not a finite number never reaches an instant:
// its Sample function is -1.0 or NaN throughout.
double sampleInstantsBetween(double start, double interval, double from, double to)
{
    if (!(interval > 0.0) || !std::isfinite(start)) return 0.0;
    if (std::isinf(interval)) return start > from && start < to ? 1.0 : 0.0;
    const double first = std::max(from, start);
    return to > first ? (to - first) / interval : 0.0;
}

bool samplingBelowResolution(double start, double interval, double t, double step_past)
{
    if (!(interval > 0.0) || std::isinf(interval) || !std::isfinite(start)) return false;
    if (start - 0.25 * interval > t + step_past) return false;
    return interval <= 2.0 * std::max(step_past, instant_rounding(t, start));
}

// ---------------------------------------------------------------------------
// Memory of previous values

void save_all_as_previous()
{
    sim_DATA* d = globalData;
    std::copy(d->helpVars, d->helpVars + d->helpVarCount, h_saved);
    std::copy(d->states, d->states + d->stateCount, x_saved);
    std::copy(d->statesDerivatives, d->statesDerivatives + d->stateCount, xd_saved);
    std::copy(d->algebraics, d->algebraics + d->algebraicCount, y_saved);
}

void save_as_previous(double& v)
{
    sim_DATA* d = globalData;
    if (sim_verbose) {
        // The value as %f writes it; the line goes where the run's console is.
        const int length = std::snprintf(nullptr, 0, "%f", v);
        std::string value(static_cast<std::size_t>(length), '\0');
        std::snprintf(value.data(), value.size() + 1, "%f", v);
        std::cout << "save " << name_in_record(&v) << " = " << value << "\n";
    }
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
// Event queue

void AddEvent(long_int id)
{
    if (std::find(EventQueue.begin(), EventQueue.end(), id) == EventQueue.end()) EventQueue.push_back(id);
}

// ---------------------------------------------------------------------------
// A new run

void resetModelSupport()
{
    EventQueue.clear();
    modelErrorCode = 0;
    inSample = 0;
    inUpdate = 0;
    resetSampleWindow();
    resetSamplings();
}
