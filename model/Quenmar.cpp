// The model Quenmar: a pulse and a trapezoid signal source and one dummy state.
//
// This file is the model side of the record contract: the static tables
// (names, comments, fixed flags, attributes), the creation and release of the
// record, the continuous and output equations, the zero crossings and
// when-clauses, and the initial equations. It reaches the record only through
// localData and calls back into the runtime only through the event operators,
// AddEvent and the scratch pool.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <cassert>

#include "Quenmar.h"
#include "memory_pool.h"
#include "model_interface.h"
#include "model_support.h"

// ---------------------------------------------------------------------------
// Static tables

namespace {
const char* const model_name = "Quenmar";

const char* const state_names[1] = {"$dummy"};
const char* const derivative_names[1] = {"der($dummy)"};
const char* const algvars_names[7] = {"pulse.y",      "pulse.T0",          "pulse.T_width",     "trapezoid.y",
                                "trapezoid.T0", "trapezoid.counter", "trapezoid.counter2"};
const char* const param_names[16] = {
    "pulse.amplitude",     "pulse.width",        "pulse.period",       "pulse.offset",
    "pulse.startTime",     "trapezoid.amplitude", "trapezoid.rising",  "trapezoid.width",
    "trapezoid.falling",   "trapezoid.period",    "trapezoid.nperiod", "trapezoid.offset",
    "trapezoid.startTime", "trapezoid.T_rising",  "trapezoid.T_width", "trapezoid.T_falling"};
const char* const input_names[1] = {""};
const char* const output_names[1] = {""};

const char* const state_comments[1] = {""};
const char* const derivative_comments[1] = {""};
const char* const algvars_comments[7] = {"Connector of Real output signal",
                                   "Start time of current period",
                                   "",
                                   "Connector of Real output signal",
                                   "Start time of current period",
                                   "Period counter",
                                   ""};
const char* const param_comments[16] = {"Amplitude of pulse",
                                  "Width of pulse in % of periods",
                                  "Time for one period",
                                  "Offset of output signals",
                                  "Output = offset for time < startTime",
                                  "Amplitude of trapezoid",
                                  "Rising duration of trapezoid",
                                  "Width duration of trapezoid",
                                  "Falling duration of trapezoid",
                                  "Time for one period",
                                  "Number of periods (< 0 means infinite number of periods)",
                                  "Offset of output signal",
                                  "Output = offset for time < startTime",
                                  "End time of rising phase within one period",
                                  "End time of width phase within one period",
                                  "End time of falling phase within one period"};
const char* const input_comments[1] = {""};
const char* const output_comments[1] = {""};

// One byte per state, derivative, algebraic variable and parameter: non-zero
// means the start value from the init file is kept by the initialization.
const char init_fixed[25] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Value type in the low four bits (1 real, 4 integer), 16 for discrete values.
[[maybe_unused]] const char var_attr[24] = {1, 1, 17, 1, 1, 17, 20, 20, 1, 1, 1, 1,
                                           1, 1, 1,  1, 1, 1,  20, 1, 1, 1, 1, 1};

constexpr long_int NX = 1;
constexpr long_int NY = 7;
constexpr long_int NP = 16;
constexpr long_int NG = 8;
constexpr long_int NR = 4;
constexpr long_int NHELP = 4;

// The frequency of the dummy state's derivative, exactly these digits.
constexpr double K = 628.318530717;

sim_DATA* localData = nullptr;
}  // namespace

int encounteredDivisionByZero = 0;

// ---------------------------------------------------------------------------
// The record

namespace {
double* zeroed_vector(long_int count) { return new (std::nothrow) double[static_cast<std::size_t>(count)](); }

void release(double*& v)
{
    delete[] v;
    v = nullptr;
}

void release(char**& v)
{
    delete[] v;
    v = nullptr;
}
}  // namespace

sim_DATA* initializeDataStruc(DATA_FLAGS flags)
{
    sim_DATA* returnData = new (std::nothrow) sim_DATA();
    if (!returnData) return nullptr;
    returnData->oldTime = std::numeric_limits<double>::quiet_NaN();
    returnData->oldTime2 = std::numeric_limits<double>::quiet_NaN();

    returnData->stateCount = NX;
    returnData->algebraicCount = NY;
    returnData->parameterCount = NP;
    returnData->inputCount = 0;
    returnData->outputCount = 0;
    returnData->zeroCrossingCount = NG;
    returnData->initialResidualCount = NR;
    returnData->helpVarCount = NHELP;
    returnData->stringVariables.algebraicCount = 0;
    returnData->stringVariables.parameterCount = 0;

    const auto wanted = [flags](int bit, long_int count) { return (flags & bit) && count; };

    if (wanted(DF_STATES, returnData->stateCount)) {
        returnData->states = zeroed_vector(returnData->stateCount);
        returnData->oldStates = zeroed_vector(returnData->stateCount);
        returnData->oldStates2 = zeroed_vector(returnData->stateCount);
        assert(returnData->states&&returnData->oldStates&&returnData->oldStates2);
    }
    if (wanted(DF_DERIVATIVES, returnData->stateCount)) {
        returnData->statesDerivatives = zeroed_vector(returnData->stateCount);
        returnData->oldStatesDerivatives = zeroed_vector(returnData->stateCount);
        returnData->oldStatesDerivatives2 = zeroed_vector(returnData->stateCount);
        assert(returnData->statesDerivatives&&returnData->oldStatesDerivatives&&returnData->oldStatesDerivatives2);
    }
    if (wanted(DF_HELP_VARS, returnData->helpVarCount)) {
        returnData->helpVars = zeroed_vector(returnData->helpVarCount);
        assert(returnData->helpVars);
    }
    if (wanted(DF_ALGEBRAICS, returnData->algebraicCount)) {
        returnData->algebraics = zeroed_vector(returnData->algebraicCount);
        returnData->oldAlgebraics = zeroed_vector(returnData->algebraicCount);
        returnData->oldAlgebraics2 = zeroed_vector(returnData->algebraicCount);
        assert(returnData->algebraics&&returnData->oldAlgebraics&&returnData->oldAlgebraics2);
    }
    if (wanted(DF_ALGEBRAICS, returnData->stringVariables.algebraicCount)) {
        returnData->stringVariables.algebraics =
            new (std::nothrow) char*[static_cast<std::size_t>(returnData->stringVariables.algebraicCount)]();
        assert(returnData->stringVariables.algebraics);
    }
    if (wanted(DF_PARAMETERS, returnData->parameterCount)) {
        returnData->parameters = zeroed_vector(returnData->parameterCount);
        assert(returnData->parameters);
    }
    if (wanted(DF_PARAMETERS, returnData->stringVariables.parameterCount)) {
        returnData->stringVariables.parameters =
            new (std::nothrow) char*[static_cast<std::size_t>(returnData->stringVariables.parameterCount)]();
        assert(returnData->stringVariables.parameters);
    }
    if (wanted(DF_OUTPUT_VARS, returnData->outputCount)) {
        returnData->outputVars = zeroed_vector(returnData->outputCount);
        assert(returnData->outputVars);
    }
    if (wanted(DF_INPUT_VARS, returnData->inputCount)) {
        returnData->inputVars = zeroed_vector(returnData->inputCount);
        assert(returnData->inputVars);
    }
    if (wanted(DF_INITIAL_RESIDUALS, returnData->initialResidualCount)) {
        returnData->initialResiduals = zeroed_vector(returnData->initialResidualCount);
        assert(returnData->initialResiduals);
    }

    const auto table = [flags](int bit, const char* const* t) { return (flags & bit) ? t : nullptr; };
    returnData->initFixed = (flags & DF_INIT_FIXED) ? init_fixed : nullptr;
    returnData->modelName = (flags & DF_MODEL_NAME) ? model_name : nullptr;
    returnData->stateNames = table(DF_STATE_NAMES, state_names);
    returnData->derivativeNames = table(DF_DERIVATIVE_NAMES, derivative_names);
    returnData->algebraicNames = table(DF_ALGEBRAIC_NAMES, algvars_names);
    returnData->parameterNames = table(DF_PARAMETER_NAMES, param_names);
    returnData->inputNames = table(DF_INPUT_NAMES, input_names);
    returnData->outputNames = table(DF_OUTPUT_NAMES, output_names);
    returnData->stateComments = table(DF_STATE_COMMENTS, state_comments);
    returnData->derivativeComments = table(DF_DERIVATIVE_COMMENTS, derivative_comments);
    returnData->algebraicComments = table(DF_ALGEBRAIC_COMMENTS, algvars_comments);
    returnData->parameterComments = table(DF_PARAMETER_COMMENTS, param_comments);
    returnData->inputComments = table(DF_INPUT_COMMENTS, input_comments);
    returnData->outputComments = table(DF_OUTPUT_COMMENTS, output_comments);

    if (flags & DF_EXTERNAL_OBJECTS) {
        // The model has no external objects: a block of its own stands for
        // the empty storage. Without it the record is returned without
        // external objects, which the caller refuses.
        returnData->externalObjects = std::malloc(1);
        if (!returnData->externalObjects) {
            std::printf("error allocating external objects\n");
            std::fflush(stdout);
            return returnData;
        }
        setLocalData(returnData);
    } else {
        returnData->externalObjects = nullptr;
    }
    return returnData;
}

void deInitializeDataStruc(sim_DATA* data, DATA_FLAGS flags)
{
    if (!data) return;
    if (flags & DF_STATES) {
        release(data->states);
        release(data->oldStates);
        release(data->oldStates2);
    }
    if (flags & DF_DERIVATIVES) {
        release(data->statesDerivatives);
        release(data->oldStatesDerivatives);
        release(data->oldStatesDerivatives2);
    }
    if (flags & DF_HELP_VARS) release(data->helpVars);
    if (flags & DF_ALGEBRAICS) {
        release(data->algebraics);
        release(data->oldAlgebraics);
        release(data->oldAlgebraics2);
        release(data->stringVariables.algebraics);
    }
    if (flags & DF_PARAMETERS) {
        release(data->parameters);
        release(data->stringVariables.parameters);
    }
    if (flags & DF_INITIAL_RESIDUALS) release(data->initialResiduals);
    if (flags & DF_INPUT_VARS) release(data->inputVars);
    if (flags & DF_OUTPUT_VARS) release(data->outputVars);
    if (flags & DF_EXTERNAL_OBJECTS) {
        std::free(data->externalObjects);
        data->externalObjects = nullptr;
    }
}

void setLocalData(sim_DATA* data) { localData = data; }

const char* getName(double* p)
{
    if (localData->algebraics) {
        for (long_int i = 0; i < NY; ++i)
            if (p == &localData->algebraics[i]) return algvars_names[i];
    }
    if (localData->statesDerivatives && p == &localData->statesDerivatives[0]) return derivative_names[0];
    if (localData->states && p == &localData->states[0]) return state_names[0];
    return "";
}

// ---------------------------------------------------------------------------
// Variables by name, and the two helpers every equation uses

#define time_ (localData->time)
#define der_dummy (localData->statesDerivatives[0])

#define pulse_y (localData->algebraics[0])
#define pulse_T0 (localData->algebraics[1])
#define pulse_T_width (localData->algebraics[2])
#define trapezoid_y (localData->algebraics[3])
#define trapezoid_T0 (localData->algebraics[4])
#define trapezoid_counter (localData->algebraics[5])
#define trapezoid_counter2 (localData->algebraics[6])

#define pulse_amplitude (localData->parameters[0])
#define pulse_width (localData->parameters[1])
#define pulse_period (localData->parameters[2])
#define pulse_offset (localData->parameters[3])
#define pulse_startTime (localData->parameters[4])
#define trapezoid_amplitude (localData->parameters[5])
#define trapezoid_rising (localData->parameters[6])
#define trapezoid_width (localData->parameters[7])
#define trapezoid_falling (localData->parameters[8])
#define trapezoid_period (localData->parameters[9])
#define trapezoid_nperiod (localData->parameters[10])
#define trapezoid_offset (localData->parameters[11])
#define trapezoid_startTime (localData->parameters[12])
#define trapezoid_T_rising (localData->parameters[13])
#define trapezoid_T_width (localData->parameters[14])
#define trapezoid_T_falling (localData->parameters[15])

namespace {
// Conversion to an integer truncates toward zero. Values outside the 32-bit
// range saturate and NaN gives 0, so that no input makes the conversion
// undefined.
long_int trunc_to_int(double v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<long_int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<long_int>::min();
    return static_cast<long_int>(v);
}

// Evaluates x and y at the last stored point and at the one before, with
// time and the value vectors repointed there, and restores them.
template <class X, class Y>
void operands_at_stored_points(X x, Y y, double& x1, double& y1, double& x2, double& y2)
{
    const double time = localData->time;
    double* states = localData->states;
    double* derivatives = localData->statesDerivatives;
    double* algebraics = localData->algebraics;

    localData->time = localData->oldTime;
    localData->states = localData->oldStates;
    localData->statesDerivatives = localData->oldStatesDerivatives;
    localData->algebraics = localData->oldAlgebraics;
    x1 = x();
    y1 = y();

    localData->time = localData->oldTime2;
    localData->states = localData->oldStates2;
    localData->statesDerivatives = localData->oldStatesDerivatives2;
    localData->algebraics = localData->oldAlgebraics2;
    x2 = x();
    y2 = y();

    localData->time = time;
    localData->states = states;
    localData->statesDerivatives = derivatives;
    localData->algebraics = algebraics;
}

// x < y. During an event update an exact tie follows the trend of x - y.
template <class X, class Y>
double relation_less(X x, Y y)
{
    const double a = x(), b = y();
    if (!inUpdate) return a < b ? 1.0 : 0.0;
    if (a < b) return 1.0;
    if (!(a <= b)) return 0.0;
    double x1, y1, x2, y2;
    operands_at_stored_points(x, y, x1, y1, x2, y2);
    return (x1 - y1) <= (x2 - y2) ? 1.0 : 0.0;
}

// x >= y. During an event update it is strict first, and an exact tie
// follows the trend of x - y.
template <class X, class Y>
double relation_greater_eq(X x, Y y)
{
    const double a = x(), b = y();
    if (!inUpdate) return a >= b ? 1.0 : 0.0;
    if (a > b) return 1.0;
    if (!(a >= b)) return 0.0;
    double x1, y1, x2, y2;
    operands_at_stored_points(x, y, x1, y1, x2, y2);
    return (x1 - y1) >= (x2 - y2) ? 1.0 : 0.0;
}

#define TIME [] { return time_; }
#define EXPR(e) [] { return (e); }

// The trapezoid term v: rising, high, falling, or idle at the offset.
// A phase of no duration is skipped: at the instant that starts a period its
// relation would be an exact tie, and the tie's trend, taken across the jump
// of trapezoid.T0, would open the empty phase (a spike, or 0/0).
double trapezoid_term()
{
    const double a = relation_less(TIME, EXPR(trapezoid_startTime));
    const double b = relation_greater_eq(TIME, EXPR(trapezoid_T0 + trapezoid_T_falling));
    if (a != 0.0 || trunc_to_int(trapezoid_counter2) == 0 || b != 0.0) return 0.0;
    if (!(trapezoid_T_falling > 0.0)) return 0.0;
    if (trapezoid_T_rising > 0.0 && relation_less(TIME, EXPR(trapezoid_T0 + trapezoid_T_rising)) != 0.0)
        return (time_ - trapezoid_T0) * trapezoid_amplitude / trapezoid_T_rising;
    if (trapezoid_T_width > trapezoid_T_rising && relation_less(TIME, EXPR(trapezoid_T0 + trapezoid_T_width)) != 0.0)
        return trapezoid_amplitude;
    if (!(trapezoid_T_falling > trapezoid_T_width)) return 0.0;
    return (trapezoid_T0 + trapezoid_T_falling - time_) * trapezoid_amplitude /
           (trapezoid_T_falling - trapezoid_T_width);
}

// The pulse level above its offset, from the pulse.T_width in the record. A
// pulse of no width (or of 0 % of an infinite period) is never high.
double pulse_term()
{
    const double a = relation_less(TIME, EXPR(pulse_startTime));
    const double b = relation_greater_eq(TIME, EXPR(pulse_T0 + pulse_T_width));
    return (a != 0.0 || b != 0.0 || !(pulse_T_width > 0.0)) ? 0.0 : pulse_amplitude;
}

// sin(t·K) for the time t, remembered for the last time it was computed
// for: the integrator, the root functions and the loop evaluate the
// derivative at the same time several times in a row. Times are told apart
// by their bits, so that -0.0 and every NaN get a value of their own. It
// starts at t = +0.0, whose value sin(+0.0) = +0.0 is exact.
std::uint64_t last_time_bits = 0;
double last_value = 0.0;

double sine_of_time(double t)
{
    std::uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    if (bits != last_time_bits) {
        last_value = std::sin(t * K);
        last_time_bits = bits;
    }
    return last_value;
}

void derivative_equation() { der_dummy = sine_of_time(time_); }

void trapezoid_output() { trapezoid_y = trapezoid_offset + trapezoid_term(); }

void pulse_output()
{
    pulse_T_width = pulse_period * pulse_width / 100;
    pulse_y = pulse_offset + pulse_term();
}

void parameter_bindings()
{
    trapezoid_T_rising = trapezoid_rising;
    trapezoid_T_width = trapezoid_T_rising + trapezoid_width;
    trapezoid_T_falling = trapezoid_T_width + trapezoid_falling;
}

// The condition of the three trapezoid when-clauses.
double trapezoid_condition()
{
    const long_int previous_counter2 = trunc_to_int(pre(trapezoid_counter2));
    const double sampled = sample(trapezoid_startTime, trapezoid_period);
    return (previous_counter2 != 0 && sampled != 0.0) ? 1.0 : 0.0;
}

// The rows the instants of the two samplings store in the DAE loop. A root
// stores 2 rows (the root and the row after its events) and every event
// executed there 1; two roots that fall together are counted as two, as
// rounding decides whether the loop finds them as one. Each instant brings
// its own root and the one of its Sample function in the middle of the
// interval. A period end that lies within a period is a root of its own,
// and the instant that starts the period flips its relation, an event
// there; an end beyond the period is never reached, as the next instant
// starts a new period first.
bool within_period(double end, double period) { return end > 0.0 && end < period; }

// An end that falls on the middle of the interval is found together with the
// Sample root there or right after it, in one stop.
bool at_middle(double end, double period)
{
    return std::fabs(end - 0.5 * period) <= 4 * std::numeric_limits<double>::epsilon() * period;
}

// The pulse: at an instant the when-clause of pulse.T0 and two passes of the
// event iteration, and the flip of the end relation when the pulse ends
// within the period; its end then is a root. Once in a run: its start, and
// the end of the period it begins in, each with an event.
SamplingRows pulse_sampling_rows()
{
    const double period = pulse_period, high = pulse_period * pulse_width / 100;
    const bool ends = within_period(high, period);
    const double instant = 2 + 3 + (ends ? 1 : 0), middle = 2, end = ends ? 2 : 0;
    SamplingRows rows;
    rows.each = {instant + middle + end, ends && !at_middle(high, period) ? 3.0 : 2.0};
    rows.once = {2 * 3, 2};
    return rows;
}

// The trapezoid: at an instant that starts a period (while counter2 is not
// 0: the first n + 1 instants of a source of n periods, every instant of
// one that runs for ever) the three when-clauses, two passes of the event
// iteration and the flip of each phase end's relation within the period;
// the distinct phase ends within the period are roots. Any other instant
// stores its two roots alone. Once in a run: its start, the phase ends of
// the period it begins in and of its last period (reached whatever their
// length, as no instant follows to start a new one), each with an event.
SamplingRows trapezoid_sampling_rows(long_int n)
{
    const double period = trapezoid_period;
    const double ends[3] = {trapezoid_T_rising, trapezoid_T_width, trapezoid_T_falling};
    double flips = 0, roots = 0, separate = 0;
    for (int i = 0; i < 3; ++i) {
        if (!within_period(ends[i], period)) continue;
        ++flips;
        bool repeated = false;
        for (int j = 0; j < i; ++j) repeated = repeated || ends[j] == ends[i];
        if (repeated) continue;
        ++roots;
        if (!at_middle(ends[i], period)) ++separate;
    }
    const double instant = 2 + 3 + 2 + flips, middle = 2;
    SamplingRows rows;
    rows.each = {instant + middle + 2 * roots, 2 + separate};
    const InstantRows idle = {2 + middle, 2};
    if (n == 0) {
        rows.each = idle;
    } else if (n > 0) {
        const double before = sampleInstantsBefore(trapezoid_startTime, period, time_);
        rows.leading = std::fmax(n + 1.0 - before, 0.0);
        rows.later = idle;
    }
    rows.once = {7 * 3, 7};
    return rows;
}

// Opens the scratch-memory bracket; closes it when it goes out of scope.
class ScratchBracket {
public:
    ScratchBracket() : state_(get_memory_state()) {}
    ~ScratchBracket() { restore_memory_state(state_); }

private:
    memory_state state_;
};
}  // namespace

// ---------------------------------------------------------------------------
// Continuous equations and outputs

int functionODE()
{
    ScratchBracket bracket;
    derivative_equation();
    return 0;
}

int functionDAE_output()
{
    ScratchBracket bracket;
    trapezoid_output();
    return 0;
}

int functionDAE_output2()
{
    ScratchBracket bracket;
    pulse_output();
    return 0;
}

int functionDAE_res(double* t, double* y, double* /*yprime*/, double* delta, long_int* ires, double* /*rpar*/,
                    long_int* /*ipar*/)
{
    static double derivatives[NX];
    double* states = localData->states;
    double* estimate = localData->statesDerivatives;
    const double time = localData->time;

    localData->states = y;
    std::memcpy(derivatives, estimate, sizeof derivatives);
    localData->statesDerivatives = derivatives;
    localData->time = *t;
    functionODE();
    for (long_int i = 0; i < NX; ++i) delta[i] = derivatives[i] - estimate[i];

    localData->states = states;
    localData->statesDerivatives = estimate;
    localData->time = time;
    if (modelErrorCode) {
        if (ires) *ires = -1;
        modelErrorCode = 0;
    }
    return 0;
}

int bound_parameters()
{
    ScratchBracket bracket;
    parameter_bindings();
    return 0;
}

// A source that started before the run is put into the period its start
// time and period give: the instants before the run's start are applied as
// the when-clauses would have applied them one by one. Those at the start
// itself are left to the event handling at the start, unless the caller has
// no such handling and opens the start window for them: sample then counts
// the instant at the start, which sets a period start to the time itself, as
// its when-clause does. The two samplings are declared to the runtime, with
// the rows their instants store, which checks their instants before and
// during the run.
int initial_function()
{
    const double pulse_at_start = sample(pulse_startTime, pulse_period);
    const double pulse_instants = sampleInstantsBefore(pulse_startTime, pulse_period, time_) + pulse_at_start;
    pulse_T0 = pulse_at_start != 0   ? time_
               : pulse_instants > 0 ? sampleInstant(pulse_startTime, pulse_period, pulse_instants - 1)
                                    : pulse_startTime;

    // Each instant with a non-zero counter2 starts a period: counter2 takes
    // the counter, which counts down to 0. With n periods the (n+1)-th
    // instant sets counter2 to 0 and nothing changes after it; a negative n
    // never changes.
    const long_int n = trunc_to_int(trapezoid_nperiod);
    trapezoid_T0 = trapezoid_startTime;
    trapezoid_counter = n;
    trapezoid_counter2 = n;
    const double trapezoid_at_start = sample(trapezoid_startTime, trapezoid_period);
    const double trapezoid_instants =
        sampleInstantsBefore(trapezoid_startTime, trapezoid_period, time_) + trapezoid_at_start;
    if (trapezoid_instants > 0 && n != 0) {
        const double applied = n < 0 ? trapezoid_instants : std::fmin(trapezoid_instants, n + 1.0);
        trapezoid_T0 = trapezoid_at_start != 0 && applied == trapezoid_instants
                           ? time_
                           : sampleInstant(trapezoid_startTime, trapezoid_period, applied - 1);
        if (n > 0) {
            trapezoid_counter2 = n - applied + 1;
            trapezoid_counter = std::fmax(n - applied, 0.0);
        }
    }
    parameter_bindings();
    declareSampling(pulse_startTime, pulse_period, pulse_sampling_rows());
    declareSampling(trapezoid_startTime, trapezoid_period, trapezoid_sampling_rows(n));
    return 0;
}

int input_function() { return 0; }

int output_function() { return 0; }

// ---------------------------------------------------------------------------
// Zero crossings, when-clauses and discrete updates

int function_zeroCrossing(long_int* /*neq*/, double* t, double* /*y*/, long_int* /*ng*/, double* gout,
                          double* /*rpar*/, long_int* /*ipar*/)
{
    ScratchBracket bracket;
    const double time = localData->time;
    localData->time = *t;
    functionODE();
    functionDAE_output();

    const double g[NG] = {
        Less(time_, trapezoid_T0 + trapezoid_T_width),
        Less(time_, trapezoid_T0 + trapezoid_T_rising),
        GreaterEq(time_, trapezoid_T0 + trapezoid_T_falling),
        Less(time_, trapezoid_startTime),
        GreaterEq(time_, pulse_T0 + pulse_T_width),
        Less(time_, pulse_startTime),
        Sample(*t, pulse_startTime, pulse_period),
        Sample(*t, trapezoid_startTime, trapezoid_period),
    };
    // A disabled crossing (flag 0) stays at 1, the others take their sign:
    // both are formed and one is chosen, two functions at a time in vector
    // registers, without a branch per function.
    static_assert(NG % 2 == 0, "the functions go two at a time");
    typedef double pair __attribute__((vector_size(16)));
    const pair one = {1.0, 1.0};
    for (long_int i = 0; i < NG; i += 2) {
        const pair enabled = {static_cast<double>(zeroCrossingEnabled[i]),
                              static_cast<double>(zeroCrossingEnabled[i + 1])};
        pair values;
        std::memcpy(&values, g + i, sizeof values);
        const pair chosen = enabled == 0.0 ? one : enabled * values;
        std::memcpy(gout + i, &chosen, sizeof chosen);
    }

    localData->time = time;
    return 0;
}

int handleZeroCrossing(long_int index)
{
    ScratchBracket bracket;
    switch (index) {
    case 0:
    case 1:
    case 2:
    case 3: save_as_previous(trapezoid_y); break;
    case 4:
    case 5: save_as_previous(pulse_y); break;
    default: break;
    }
    return 0;
}

int function_updateDependents()
{
    inUpdate = localData->initializing == 0 ? 1 : 0;
    {
        ScratchBracket bracket;
        derivative_equation();
        trapezoid_output();
        pulse_output();
        localData->helpVars[3] = sample(pulse_startTime, pulse_period);
        localData->helpVars[2] = trapezoid_condition();
        localData->helpVars[1] = trapezoid_condition();
        localData->helpVars[0] = trapezoid_condition();
    }
    inUpdate = 0;
    return 0;
}

int function_when(int index)
{
    ScratchBracket bracket;
    switch (index) {
    case 0:
        save_as_previous(trapezoid_T0);
        trapezoid_T0 = time_;
        break;
    case 1:
        save_as_previous(trapezoid_counter2);
        trapezoid_counter2 = trunc_to_int(pre(trapezoid_counter));
        break;
    case 2: {
        save_as_previous(trapezoid_counter);
        const long_int n = trunc_to_int(pre(trapezoid_counter));
        trapezoid_counter = n > 0 ? n - 1 : n;
        break;
    }
    case 3:
        save_as_previous(pulse_T0);
        pulse_T0 = time_;
        break;
    default: break;
    }
    return 0;
}

int checkForDiscreteVarChanges()
{
    for (long_int k = NHELP - 1; k >= 0; --k)
        if (edge(localData->helpVars[k])) AddEvent(NG + k);

    // Every change is looked at; none is skipped after a first one.
    bool changed = false;
    changed = change(trapezoid_counter2) || changed;
    changed = change(trapezoid_counter) || changed;
    changed = change(trapezoid_T0) || changed;
    changed = change(pulse_T0) || changed;
    for (long_int k = 0; k < NHELP; ++k) changed = change(localData->helpVars[k]) || changed;
    return changed ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Initial equations

int initial_residual()
{
    ScratchBracket bracket;
    localData->initialResiduals[0] = pulse_T_width - pulse_period * pulse_width / 100;
    localData->initialResiduals[1] = pulse_y - (pulse_offset + pulse_term());
    localData->initialResiduals[2] = trapezoid_y - (trapezoid_offset + trapezoid_term());
    localData->initialResiduals[3] = der_dummy - std::sin(time_ * K);
    return 0;
}

double division_error(double value, const char* equation)
{
    if (!encounteredDivisionByZero) {
        std::fprintf(stderr, "ERROR: Division by zero in partial equation: %s.\n", equation);
        encounteredDivisionByZero = 1;
    }
    return value;
}

// ---------------------------------------------------------------------------
// The model's table

namespace {
// A new run starts with no division reported and the remembered sine at its
// first time, t = +0.0.
void reset_model_state()
{
    encounteredDivisionByZero = 0;
    last_time_bits = 0;
    last_value = 0.0;
}
}  // namespace

const ModelTable quenmar_model = {
    initializeDataStruc,
    deInitializeDataStruc,
    setLocalData,
    reset_model_state,
    functionODE,
    functionDAE_output,
    functionDAE_output2,
    functionDAE_res,
    bound_parameters,
    initial_function,
    initial_residual,
    function_zeroCrossing,
    handleZeroCrossing,
    function_updateDependents,
    function_when,
    checkForDiscreteVarChanges,
    getName,
};
