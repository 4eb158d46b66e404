// The event side of the runtime: the signs of the zero-crossing functions,
// the event queue and the event iteration, the relation and sampling
// operators, and the memory of previous values behind pre, edge and change.
#pragma once
#include <vector>

#include "long_int.h"

extern std::vector<long_int> EventQueue;
extern double* gout;
extern int* zeroCrossingEnabled;

extern double* h_saved;
extern double* x_saved;
extern double* xd_saved;
extern double* y_saved;
extern int inSample;
extern int inUpdate;

// No sound model needs this many passes of the event iteration; a model whose
// events keep re-triggering each other is stopped there instead of hanging:
// StartEventIteration, CheckForInitialEvents and checkForInitialZeroCrossings
// then return -1.
constexpr int MAX_EVENT_ITERATIONS = 1000;

int initializeEventData();
void deinitializeEventData();
void calcEnabledZeroCrossings();
void AddEvent(long_int id);
bool ExecuteNextEvent(double* t);
int StartEventIteration(double* t);
void CheckForNewEvents(double* t);
int CheckForInitialEvents(double* t);
void StateEventHandler(long_int* roots, double* t);
int checkForInitialZeroCrossings(long_int* roots);

double Less(double a, double b);
double LessEq(double a, double b);
double Greater(double a, double b);
double GreaterEq(double a, double b);
double Sample(double t, double start, double interval);
double sample(double start, double interval);

// Sampling instants start + k·interval, k = 0, 1, ... (only k = 0 for an
// infinite interval). While inSample is set, sample answers 1.0 when one of
// its instants lies in the stretch of time that the event handling now
// processes: the instants at the start of the run, or those after the
// previous root handling up to the present roots. An instant counts as
// reached at t when it lies within the rounding of the times involved.
double sampleInstant(double start, double interval, double k);
double sampleInstantsBefore(double start, double interval, double t);
void openStartSampleWindow(double t);
void advanceSampleWindow(double t);

void saveall();
void save(double& v);
double pre(double& v);
bool edge(double& v);
bool change(double& v);
