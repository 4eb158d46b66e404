// Process-wide runtime globals and the program's run.
#include "simulation_runtime.h"

sim_DATA* globalData = nullptr;
int sim_verbose = 0;
int modelTermination = 0;
int modelErrorCode = 0;
long_int numpoints = 0;
char* init_method = nullptr;
