// The event side of the simulation loops: the signs of the zero-crossing
// functions, the event queue's execution and the event iteration. The
// operators the model calls, and the queue itself, are in model_support.h.
#pragma once
#include "long_int.h"
#include "model_support.h"

extern double* gout;

// No sound model needs this many passes of the event iteration; a model whose
// events keep re-triggering each other is stopped there instead of hanging:
// StartEventIteration, CheckForInitialEvents and checkForInitialZeroCrossings
// then return -1.
constexpr int MAX_EVENT_ITERATIONS = 1000;

int initializeEventData();
void deinitializeEventData();
void calcEnabledZeroCrossings();
bool ExecuteNextEvent(double* t);
int StartEventIteration(double* t);
void CheckForNewEvents(double* t);
int CheckForInitialEvents(double* t);
void StateEventHandler(long_int* roots, double* t);
int checkForInitialZeroCrossings(long_int* roots);
