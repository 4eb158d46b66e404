// The small helpers of the loops: the output grid, the tiny step past an
// instant, the reading of the integrator's failure codes, the store of the
// values at the last two stored points, and the row store built on it.
#include "dassl_helpers.h"

#include <cmath>
#include <iostream>

#include "result_sink.h"

long_int numpoints = 0;
ResultSink* runSink = nullptr;

// ---------------------------------------------------------------------------
// Output grid and tiny steps

double newTime(double t, double step, double stop)
{
    constexpr double stride = 0.001;
    constexpr double reach = 1e-10;
    double next;
    if (step > stride) {
        const double candidate = t + stride;
        const double grid_time = globalData->lastEmitTime + step;
        if (candidate - grid_time >= -reach) {
            globalData->lastEmitTime = grid_time;
            globalData->emitRequested = 1;
            next = grid_time;
        } else {
            next = candidate;
        }
    } else {
        next = step * (std::floor((t + reach) / step) + 1);
        globalData->emitRequested = 1;
    }
    return next > stop ? stop : next;
}

double calcTinyStep(double t)
{
    // A time that vanishes beside the step at 0 counts as 0: a step scaled by
    // it would be too small for the integrator (its minimum step underflows,
    // and growing the step to a stretch of 0.001 would take more steps than
    // one call may take).
    const double u = unit_roundoff();
    const double at_zero = 1000.0 * u;
    return t != 0.0 && at_zero + std::fabs(t) != at_zero ? 1000.0 * u * std::fabs(t) : at_zero;
}

// ---------------------------------------------------------------------------
// Integrator status

namespace {
// How often this run has raised a zero ATOL component.
int atolZeroIterations = 0;
}  // namespace

void reset_integrator_status() { atolZeroIterations = 0; }

bool integrator_can_go_on(long_int idid, double* atol, double* /*rtol*/)
{
    const char* message = nullptr;
    switch (idid) {
    case -1: message = "A large amount of work has been expended.(About 500 steps)"; break;
    case -2: message = "The error tolerances are too stringent."; break;
    case -3:
        if (atolZeroIterations++ <= 10) {
            *atol = 1e-6;
            return true;
        }
        message = "The local error test cannot be satisfied because you specified a zero component in ATOL and "
                  "the corresponding computed solution component is zero. Thus, a pure relative error test is "
                  "impossible for this component.";
        break;
    case -6: message = "DDASSL had repeated error test failures on the last attempted step."; break;
    case -8: message = "The matrix of partial derivatives is singular."; break;
    case -9: message = "The corrector could not converge. There were repeated error test failures in this step."; break;
    case -10: message = "The corrector could not converge because IRES was equal to minus one."; break;
    case -11: message = "IRES equal to -2 was encountered and control is being returned to the calling program."; break;
    case -12: message = "DDASSL failed to compute the initial YPRIME."; break;
    case -33: message = "The code has encountered trouble from which it cannot recover. "; break;
    default: return true;
    }
    std::cerr << message << std::endl;
    return false;
}

int no_jacobian(double*, double*, double*, double*, double*, double*, long_int*) { return 0; }

// ---------------------------------------------------------------------------
// Values at the last two stored points

void storeExtrapolationData()
{
    sim_DATA* d = globalData;
    if (d->time == d->oldTime) return;
    for (long_int i = 0; i < d->stateCount; ++i) {
        d->oldStates2[i] = d->oldStates[i];
        d->oldStatesDerivatives2[i] = d->oldStatesDerivatives[i];
        d->oldStates[i] = d->states[i];
        d->oldStatesDerivatives[i] = d->statesDerivatives[i];
    }
    for (long_int i = 0; i < d->algebraicCount; ++i) {
        d->oldAlgebraics2[i] = d->oldAlgebraics[i];
        d->oldAlgebraics[i] = d->algebraics[i];
    }
    d->oldTime2 = d->oldTime;
    d->oldTime = d->time;
}

void reset_console_format()
{
    for (std::ostream* stream : {static_cast<std::ostream*>(&std::cout), static_cast<std::ostream*>(&std::cerr)}) {
        stream->flags(std::ios::dec | std::ios::skipws);
        stream->precision(6);
    }
}

bool remember_point_and_store_row()
{
    storeExtrapolationData();
    return runSink->add(globalData);
}

void report_row_not_stored(double time)
{
    std::cerr << "Error, the result table cannot store the row at time " << time << "; simulation stopped."
              << std::endl;
}

std::int64_t saturated_trunc(double v)
{
    constexpr double limit = 1e18;
    if (std::isnan(v)) return 0;
    if (v >= limit) return static_cast<std::int64_t>(limit);
    if (v <= -limit) return -static_cast<std::int64_t>(limit);
    return static_cast<std::int64_t>(v);
}

namespace {
double stored_value(double* v, double* states, double* derivatives, double* algebraics)
{
    const sim_DATA* d = globalData;
    long_int i;
    if ((i = index_in_vector(d->states, d->stateCount, v)) >= 0) return states[i];
    if ((i = index_in_vector(d->statesDerivatives, d->stateCount, v)) >= 0) return derivatives[i];
    if ((i = index_in_vector(d->algebraics, d->algebraicCount, v)) >= 0) return algebraics[i];
    return 0.0;
}
}  // namespace

double old(double* v)
{
    return stored_value(v, globalData->oldStates, globalData->oldStatesDerivatives, globalData->oldAlgebraics);
}

double old2(double* v)
{
    return stored_value(v, globalData->oldStates2, globalData->oldStatesDerivatives2, globalData->oldAlgebraics2);
}
