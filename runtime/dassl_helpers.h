// The verbosity constants and the small helpers the loops lean on: the
// output grid (newTime), the tiny step past an instant, the reading of the
// integrator's failure codes, the store of the values at the last two stored
// points, and the row store that goes with it.
#pragma once
#include <cstdint>
#include <string>

#include "long_int.h"
#include "model_interface.h"
#include "model_support.h"

class ResultSink;

extern long_int numpoints;

constexpr int LOG_EVENTS = 1;
constexpr int LOG_NONLIN_SYS = 2;
constexpr int LOG_DEBUG = 4;
constexpr int ERROR_NONLINSYS = -1;
constexpr int ERROR_LINSYS = -2;

double newTime(double t, double step, double stop);
double calcTinyStep(double t);
// False, after the message on standard error, when the integrator's IDID
// ends the run; a zero ATOL component is raised a limited number of times
// per run.
bool integrator_can_go_on(long_int idid, double* atol, double* rtol);
void reset_integrator_status();
void storeExtrapolationData();

// Console numbers of a new run: six significant digits on both streams (a
// verbose event report raises standard output's to twenty for the rest of
// its run).
void reset_console_format();

// The sink of the present run's rows, set by the run.
extern ResultSink* runSink;
// Stores the record's present values as a row of the run's sink, after
// moving the memory of the last two stored points on to them (what old()
// and the relations' trend read). False when the row cannot be stored.
bool remember_point_and_store_row();
// Reports on standard error that the row at `time` could not be stored, which
// ends the run.
void report_row_not_stored(double time);
// trunc(v) as a 64-bit integer, saturated at +-1e18 (NaN gives 0), so that
// planned counts of steps and rows, and five times them, never overflow.
std::int64_t saturated_trunc(double v);

double old(double* v);
double old2(double* v);
int no_jacobian(double* t, double* y, double* yprime, double* pd, double* cj, double* rpar, long_int* ipar);
