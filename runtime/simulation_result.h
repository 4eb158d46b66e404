// The in-memory result table and the Ptolemy plot-file writer.
#pragma once
#include <cstdint>

#include "long_int.h"

extern double* simulationResultData;
extern int currentPos;
extern long_int actualPoints;
extern int maxPoints;

// numpoints is 64-bit so that a planned size beyond every table is reported
// as a failed allocation instead of wrapping around.
int initializeResult(std::int64_t numpoints, long_int nx, long_int ny, long_int np);
int emit();
void add_result(double* table, long_int* count);
int deinitializeResult(const char* filename);
