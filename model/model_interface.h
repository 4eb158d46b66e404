// The record shared by the runtime and the model code, the flags that select
// its parts, and the functions every model supplies. The runtime reaches the
// model only through these functions; both sides share values only through
// the one sim_DATA record of a run.
#pragma once
#include "long_int.h"

// The string values bring their own counts: algebraicCount and parameterCount here are separate
// fields from those of the same name in sim_DATA.
struct string_variables {
    char** algebraics;
    char** parameters;
    long_int algebraicCount;
    long_int parameterCount;
};

// Plain pointers and counts without a destructor: copying a record copies only the addresses, so
// both copies refer to the same arrays, and nothing is freed when a record goes out of scope.
struct sim_DATA {
    double* states;
    double* statesDerivatives;
    double* algebraics;
    double* parameters;
    double* inputVars;
    double* outputVars;
    double* helpVars;
    double* initialResiduals;

    // The old arrays have neither a count nor a DATA_FLAGS bit of their own.
    double* oldStates;
    double* oldStates2;
    double* oldStatesDerivatives;
    double* oldStatesDerivatives2;
    double* oldAlgebraics;
    double* oldAlgebraics2;
    double oldTime;
    double oldTime2;

    const char* initFixed;
    std::int32_t initializing;
    void* externalObjects;

    long_int stateCount;
    long_int algebraicCount;
    long_int parameterCount;
    long_int inputCount;
    long_int outputCount;
    long_int zeroCrossingCount;
    long_int initialResidualCount;
    long_int helpVarCount;
    string_variables stringVariables;

    const char* modelName;
    const char* const* stateNames;
    const char* const* derivativeNames;
    const char* const* algebraicNames;
    const char* const* parameterNames;
    const char* const* inputNames;
    const char* const* outputNames;
    const char* const* stateComments;
    const char* const* derivativeComments;
    const char* const* algebraicComments;
    const char* const* parameterComments;
    const char* const* inputComments;
    const char* const* outputComments;

    double time;
    double lastEmitTime;
    std::int32_t emitRequested;
};

// Each part has its own bit, so selections combine with |. The result is an integer and needs a
// cast back to DATA_FLAGS: DF_STATES | DF_PARAMETERS is 1 + 16 = 17.
enum DATA_FLAGS {
    DF_STATES = 1 << 0,
    DF_DERIVATIVES = 1 << 1,
    DF_HELP_VARS = 1 << 2,
    DF_ALGEBRAICS = 1 << 3,
    DF_PARAMETERS = 1 << 4,
    DF_INITIAL_RESIDUALS = 1 << 5,
    DF_INPUT_VARS = 1 << 6,
    DF_OUTPUT_VARS = 1 << 7,
    DF_INIT_FIXED = 1 << 8,
    DF_EXTERNAL_OBJECTS = 1 << 9,
    DF_MODEL_NAME = 1 << 10,
    DF_STATE_NAMES = 1 << 11,
    DF_DERIVATIVE_NAMES = 1 << 12,
    DF_ALGEBRAIC_NAMES = 1 << 13,
    DF_PARAMETER_NAMES = 1 << 14,
    DF_INPUT_NAMES = 1 << 15,
    DF_OUTPUT_NAMES = 1 << 16,
    DF_STATE_COMMENTS = 1 << 17,
    DF_DERIVATIVE_COMMENTS = 1 << 18,
    DF_ALGEBRAIC_COMMENTS = 1 << 19,
    DF_PARAMETER_COMMENTS = 1 << 20,
    DF_INPUT_COMMENTS = 1 << 21,
    DF_OUTPUT_COMMENTS = 1 << 22,
    // All bits are set, so a test against any flag above succeeds: -1 & DF_OUTPUT_COMMENTS gives
    // 4194304, not zero.
    DF_ALL = -1
};

// Record lifecycle.
sim_DATA* initializeDataStruc(DATA_FLAGS flags);
// The record has no field that tells which parts were selected, so the caller has to supply the
// flags again here.
void deInitializeDataStruc(sim_DATA* data, DATA_FLAGS flags);
// functionODE and the other functions without parameters cannot be handed a record in the call, so
// theirs must be in place beforehand.
void setLocalData(sim_DATA* data);

// Equations.
int functionODE();
int functionDAE_output();
int functionDAE_output2();
// The parameter list has the form of a DASSL residual routine, with scalars passed by address as
// in Fortran; its order and types must stay as the solver expects.
int functionDAE_res(double* t, double* y, double* yprime, double* delta, long_int* ires, double* rpar,
                    long_int* ipar);
int bound_parameters();
int initial_function();
int initial_residual();
int input_function();
int output_function();

// Events.
int function_zeroCrossing(long_int* neq, double* t, double* y, long_int* ng, double* gout, double* rpar,
                          long_int* ipar);
int handleZeroCrossing(long_int index);
int function_updateDependents();
int function_when(int index);
int checkForDiscreteVarChanges();

// Names and diagnostics.
const char* getName(double* p);
double division_error(double value, const char* equation);

// Model-side diagnostics state; set once the first division by zero is reported.
extern int encounteredDivisionByZero;

// A model as the runtime reaches it: one table of its entry points, the
// functions above, handed to the run. The runtime calls no model function by
// its name, so that another model (or a test's) is another table.
struct ModelTable {
    sim_DATA* (*initializeDataStruc)(DATA_FLAGS flags);
    void (*deInitializeDataStruc)(sim_DATA* data, DATA_FLAGS flags);
    void (*setLocalData)(sim_DATA* data);
    // Clears what the model keeps between calls, before a new run.
    void (*resetModelState)();

    int (*functionODE)();
    int (*functionDAE_output)();
    int (*functionDAE_output2)();
    int (*functionDAE_res)(double* t, double* y, double* yprime, double* delta, long_int* ires, double* rpar,
                           long_int* ipar);
    int (*bound_parameters)();
    int (*initial_function)();
    int (*initial_residual)();

    int (*function_zeroCrossing)(long_int* neq, double* t, double* y, long_int* ng, double* gout, double* rpar,
                                 long_int* ipar);
    int (*handleZeroCrossing)(long_int index);
    int (*function_updateDependents)();
    int (*function_when)(int index);
    int (*checkForDiscreteVarChanges)();

    const char* (*getName)(double* p);
};
