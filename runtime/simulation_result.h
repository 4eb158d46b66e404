// The in-memory result table and the Ptolemy plot-file writer.
#pragma once
#include "long_int.h"

extern double* simulationResultData;
extern int currentPos;
extern long_int actualPoints;
extern int maxPoints;

int initializeResult(long_int numpoints, long_int nx, long_int ny, long_int np);
int emit();
void add_result(double* table, long_int* count);
int deinitializeResult(const char* filename);
