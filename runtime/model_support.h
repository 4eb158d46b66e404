// What the model's code calls in the runtime: the relation and sampling
// operators, the memory of previous values behind pre, edge and change,
// AddEvent, and the globals these share with the simulation loops. The model
// includes this header and the scratch pool's (memory_pool.h), never a
// header of the loops.
#pragma once
#include <limits>
#include <vector>

#include "long_int.h"
#include "model_interface.h"

extern sim_DATA* globalData;
// The model of the present run, its table of entry points; the runtime
// reaches the model only through it.
extern const ModelTable* runModel;
extern int sim_verbose;
extern int modelErrorCode;

extern std::vector<long_int> EventQueue;
extern int* zeroCrossingEnabled;

extern double* h_saved;
extern double* x_saved;
extern double* xd_saved;
extern double* y_saved;
extern int inSample;
extern int inUpdate;

// The machine precision of LAPACK's dlamch("P"): base times epsilon.
double unit_roundoff();
// Position of v in a vector of count doubles, or -1 when v lies outside it.
long_int index_in_vector(const double* vector, long_int count, const double* v);

double Less(double a, double b);
double LessEq(double a, double b);
double Greater(double a, double b);
double GreaterEq(double a, double b);
// An interval that is not a positive number (negative, zero, NaN) makes a
// sampling that never fires: Sample stays at -1.0, as before a start that
// never comes, and sample answers 0.0.
double Sample(double t, double start, double interval);
double sample(double start, double interval);

// Sampling instants start + k·interval, k = 0, 1, ... (only k = 0 for an
// infinite interval). While inSample is set, sample answers 1.0 when one of
// its instants lies in the stretch of time that the event handling now
// processes: the instants at the start of the run, or those after the
// previous root handling up to the present roots. An instant counts as
// reached at t when it lies within the rounding of the times involved.
// resetSampleWindow: no instant has been handled yet.
double sampleInstant(double start, double interval, double k);
double sampleInstantsBefore(double start, double interval, double t);
void openStartSampleWindow(double t);
void advanceSampleWindow(double t);
void resetSampleWindow();

// What the instants of a sampling make the DAE loop store, as the model
// counts them from its parameters. Per instant: the rows of the roots the
// instant brings about (its own root, the root of its Sample function in the
// middle of the interval, and those of the model's relations that the
// instant sets off), each root counted as if handled on its own, with the
// rows of the events executed there; and the separate stops of the
// integrator those roots take (a stop is a root, or roots found one right
// after the other). The two roots of the Sample function, 2 rows and a stop
// each, are part of every instant's figure. The first `leading` instants
// after the run's start store `each`, the later ones `later`; `once` is
// what the sampling's source stores once in a run besides its instants (its
// start, the period it begins in, the end of its last period).
struct InstantRows {
    double rows = 0.0;
    double stops = 0.0;
};
struct SamplingRows {
    InstantRows each;
    double leading = std::numeric_limits<double>::infinity();
    InstantRows later;
    InstantRows once;
};

// A sampling of the model, by the values that hold its start and interval
// (parameters of the record), and the rows its instants store. The model
// declares each of its samplings when it computes its initial values;
// declaring one twice keeps one entry, with the rows declared last, and
// resetSamplings forgets them all. The loop reads them to refuse, from the
// figures alone, a run whose rows the result table cannot hold, or what a
// sampling's instants would make a run do for ever.
struct Sampling {
    const double* start;
    const double* interval;
    SamplingRows rows;
};
constexpr int MAX_SAMPLINGS = 16;
extern Sampling samplings[MAX_SAMPLINGS];
extern int samplingCount;
void declareSampling(const double& start, const double& interval, const SamplingRows& rows);
void resetSamplings();
// The number of instants of a sampling that lie after `from` and before
// `to`, to within one: 0 for an interval that is not a positive number.
double sampleInstantsBetween(double start, double interval, double from, double to);
// Whether the instants of a sampling that has begun by t + step_past follow
// each other too closely near t to be handled one at a time: within twice
// the step the loop takes past an event (step_past), or within twice the
// rounding of the times involved.
bool samplingBelowResolution(double start, double interval, double t, double step_past);

// Keeps the present values as the values before the event: all of them, or
// one.
void save_all_as_previous();
void save_as_previous(double& v);
double pre(double& v);
bool edge(double& v);
bool change(double& v);

// Queues the event id for the event iteration, once.
void AddEvent(long_int id);

// Forgets what a previous run left in the state above: the queue, the saved
// values, the flags, the sampling window and the declared samplings.
void resetModelSupport();
