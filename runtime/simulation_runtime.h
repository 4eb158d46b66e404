// Process-wide runtime globals, the verbosity constants, and the small helpers
// the DASSL loop leans on: the output grid (newTime), the tiny step past an
// instant, the reading of the integrator's failure codes, and the store of the
// values at the last two output points.
#pragma once
#include <cstdint>
#include <string>

#include "long_int.h"
#include "model_interface.h"
#include "model_support.h"

extern int modelTermination;
extern long_int numpoints;
extern char* init_method;

constexpr int LOG_EVENTS = 1;
constexpr int LOG_NONLIN_SYS = 2;
constexpr int LOG_DEBUG = 4;
constexpr int ERROR_NONLINSYS = -1;
constexpr int ERROR_LINSYS = -2;

// The whole run of the program; main returns its result. version is the
// line that -version prints.
int simulation_main(int argc, char** argv, const char* version);
int verboseLevel(int argc, char** argv);
// The result file of the run: the value of -r, or the model name + "_res.plt".
std::string result_file_name(int argc, char** argv);
// The init file of the run: the value of -f, or the model name + "_init.txt".
std::string init_file_name(int argc, char** argv);

double newTime(double t, double step, double stop);
double calcTinyStep(double t);
bool continue_with_dassl(long_int idid, double* atol, double* rtol);
void storeExtrapolationData();
// trunc(v) as a 64-bit integer, saturated at +-1e18 (NaN gives 0), so that
// planned counts of steps and rows, and five times them, never overflow.
std::int64_t saturated_trunc(double v);

double old(double* v);
double old2(double* v);
int dummyJacobianDASSL(double* t, double* y, double* yprime, double* pd, double* cj, double* rpar, long_int* ipar);
