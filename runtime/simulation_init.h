// Consistent initial values: the free states and parameters are varied to
// minimise the sum of squares of the model's initial residuals.
#pragma once
#include "long_int.h"

int initialize(const char* method);
void leastSquare(long_int* nz, double* z, double* f);
int reportResidualValue(double f);
int simplex_initialization(long_int& nz, double* z);
int newuoa_initialization(long_int& nz, double* z);
