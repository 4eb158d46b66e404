// The in-memory result table and the Ptolemy plot-file writer.
#pragma once
#include <cstdint>

#include "long_int.h"

extern double* simulationResultData;
extern int currentPos;
extern long_int actualPoints;
extern int maxPoints;
// Test hook: when not negative, the table behaves as if memory ran out once
// it holds this many rows: it cannot grow, and emit refuses every later row.
extern std::int64_t result_rows_before_growth_fails_for_tests;
// Test hook: when not zero, making the temporary file for the result fails
// with this errno.
extern int result_temporary_error_for_tests;

// The variables a run stores (-output): names is a list of the record's
// state, derivative and algebraic variable names separated by commas; "time"
// may be among them and is stored in any case. Each row then holds the time
// and only these, in the order of the model's tables; null stores every
// variable, as without the option. Called before initializeResult. Returns
// 0, or prints one line on standard error naming what is wrong and returns
// -1, leaving the choice as it was.
int selectStoredVariables(const char* names);
// numpoints is 64-bit so that a planned size beyond every table is reported
// as a failed allocation instead of wrapping around.
int initializeResult(std::int64_t numpoints, long_int nx, long_int ny, long_int np);
int emit();
// Reports on standard error that the row at `time` could not be stored, which
// ends the run.
void report_row_not_stored(double time);
void add_result(double* table, long_int* count);
int deinitializeResult(const char* filename);
