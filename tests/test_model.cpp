// The model record, its tables and name lookup, and the model's continuous,
// output and initial equations, driven on a real record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "model_fixture.h"

using namespace fixture;

namespace {
constexpr double K = 628.318530717;
}

// ---------------------------------------------------------------------------
// The record

TEST(ModelRecordCreation, FullRecordHasEveryNonEmptyGroupAndTheStaticTables)
{
    sim_DATA* d = initializeDataStruc(DF_ALL);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->stateCount, 1);
    EXPECT_EQ(d->algebraicCount, 7);
    EXPECT_EQ(d->parameterCount, 16);
    EXPECT_EQ(d->zeroCrossingCount, 8);
    EXPECT_EQ(d->initialResidualCount, 4);
    EXPECT_EQ(d->helpVarCount, 4);
    EXPECT_EQ(d->inputVars, nullptr);
    EXPECT_EQ(d->outputVars, nullptr);
    EXPECT_EQ(d->stringVariables.algebraics, nullptr);
    EXPECT_EQ(d->stringVariables.parameters, nullptr);
    for (const void* p : {(const void*)d->initFixed, (const void*)d->modelName, (const void*)d->stateNames,
                          (const void*)d->derivativeNames, (const void*)d->algebraicNames,
                          (const void*)d->parameterNames, (const void*)d->inputNames, (const void*)d->outputNames,
                          (const void*)d->stateComments, (const void*)d->derivativeComments,
                          (const void*)d->algebraicComments, (const void*)d->parameterComments,
                          (const void*)d->inputComments, (const void*)d->outputComments})
        EXPECT_NE(p, nullptr);
    EXPECT_STREQ(d->modelName, "Quenmar");
    EXPECT_STREQ(d->algebraicNames[6], "trapezoid.counter2");
    EXPECT_STREQ(d->parameterComments[10], "Number of periods (< 0 means infinite number of periods)");
    EXPECT_STREQ(d->inputNames[0], "");
    for (int i = 0; i < 7; ++i) EXPECT_EQ(d->algebraics[i], 0.0);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(d->parameters[j], 0.0);
    // The first extrapolation store must shift, whatever the time.
    EXPECT_TRUE(std::isnan(d->oldTime));
    EXPECT_TRUE(std::isnan(d->oldTime2));
    deInitializeDataStruc(d, DF_ALL);
    delete d;
}

TEST(ModelRecordCreation, FixedFlagsHoldStateDerivativeAndParametersFixed)
{
    sim_DATA* d = initializeDataStruc(DF_ALL);
    const char expected[25] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(std::memcmp(d->initFixed, expected, 25), 0);
    EXPECT_EQ(d->initFixed[2 * 1 + 7 + 0], 1);  // parameter 0
    deInitializeDataStruc(d, DF_ALL);
    delete d;
}

TEST(ModelRecordCreation, FlagsSelectGroupsAndRegistration)
{
    sim_DATA* registered = initializeDataStruc(DF_ALL);
    sim_DATA* partial = initializeDataStruc(static_cast<DATA_FLAGS>(DF_STATES | DF_INPUT_VARS | DF_MODEL_NAME));
    EXPECT_NE(partial->states, nullptr);
    EXPECT_EQ(partial->algebraics, nullptr);
    EXPECT_EQ(partial->inputVars, nullptr);  // bit set, count 0
    EXPECT_EQ(partial->externalObjects, nullptr);
    EXPECT_EQ(partial->stateNames, nullptr);
    EXPECT_STREQ(partial->modelName, "Quenmar");
    // Without DF_EXTERNAL_OBJECTS the model still looks at the first record.
    EXPECT_STREQ(getName(&registered->states[0]), "$dummy");
    EXPECT_STREQ(getName(&partial->states[0]), "");

    // Releasing one bit touches only its group; releasing twice is harmless.
    deInitializeDataStruc(registered, DF_INPUT_VARS);
    EXPECT_NE(registered->states, nullptr);
    deInitializeDataStruc(registered, DF_STATES);
    deInitializeDataStruc(registered, DF_STATES);
    EXPECT_EQ(registered->states, nullptr);
    EXPECT_EQ(registered->oldStates2, nullptr);
    EXPECT_NE(registered->algebraics, nullptr);
    deInitializeDataStruc(nullptr, DF_ALL);

    deInitializeDataStruc(registered, DF_ALL);
    deInitializeDataStruc(partial, DF_ALL);
    delete registered;
    delete partial;
}

TEST_F(ModelRecord, GetNameFollowsTheCurrentVectors)
{
    EXPECT_STREQ(getName(&data->algebraics[0]), "pulse.y");
    EXPECT_STREQ(getName(&data->algebraics[6]), "trapezoid.counter2");
    EXPECT_STREQ(getName(&data->states[0]), "$dummy");
    EXPECT_STREQ(getName(&data->statesDerivatives[0]), "der($dummy)");
    EXPECT_STREQ(getName(&data->parameters[0]), "");
    EXPECT_STREQ(getName(&data->helpVars[0]), "");
    EXPECT_STREQ(getName(&data->oldAlgebraics[0]), "");

    double* own = data->algebraics;
    data->algebraics = data->oldAlgebraics;
    EXPECT_STREQ(getName(&data->oldAlgebraics[3]), "trapezoid.y");
    EXPECT_STREQ(getName(&own[3]), "");
    data->algebraics = own;
}

// ---------------------------------------------------------------------------
// Continuous equations

TEST_F(ModelRecord, BoundParametersEvaluateTheBindingsInOrder)
{
    par(TRAP_T_RISING) = 7;
    par(TRAP_T_WIDTH) = -3;
    par(TRAP_T_FALLING) = 100;
    EXPECT_EQ(bound_parameters(), 0);
    EXPECT_DOUBLE_EQ(par(TRAP_T_RISING), 0.5);
    EXPECT_DOUBLE_EQ(par(TRAP_T_WIDTH), 1.5);
    EXPECT_DOUBLE_EQ(par(TRAP_T_FALLING), 2.0);
}

TEST_F(ModelRecord, InitialFunctionStartsTheDiscreteVariables)
{
    struct Case {
        double nperiod;
        double counter;
    };
    for (const Case c : {Case{2, 2}, Case{-2.7, -2}, Case{0.9, 0}, Case{1e300, 2147483647.0}}) {
        par(TRAP_NPERIOD) = c.nperiod;
        par(PULSE_START) = 0.25;
        par(TRAP_START) = 1.5;
        EXPECT_EQ(initial_function(), 0);
        EXPECT_EQ(alg(PULSE_T0), 0.25);
        EXPECT_EQ(alg(TRAP_T0), 1.5);
        EXPECT_EQ(alg(TRAP_COUNTER), c.counter) << c.nperiod;
        EXPECT_EQ(alg(TRAP_COUNTER2), c.counter) << c.nperiod;
        EXPECT_DOUBLE_EQ(par(TRAP_T_FALLING), 2.0);
    }
}

TEST_F(ModelRecord, SignalsAtTimesOutsideAnUpdate)
{
    start_model();
    functionDAE_output2();
    EXPECT_DOUBLE_EQ(alg(PULSE_T_WIDTH), 1.0);
    struct Case {
        double time;
        double pulse;
        double trapezoid;
    };
    const Case cases[] = {
        {0.0, 1, 0},     // pulse high from its start time on
        {0.25, 1, 0.5},  // rising
        {0.5, 1, 1},     // end of rising phase exactly: high
        {1.0, 0, 1},     // end of the pulse's high phase exactly: low
        {1.5, 0, 1},
        {1.75, 0, 0.5},  // falling
        {2.0, 0, 0},     // end of falling phase exactly: offset
        {2.5, 0, 0},
    };
    for (const Case& c : cases) {
        data->time = c.time;
        functionDAE_output();
        functionDAE_output2();
        EXPECT_DOUBLE_EQ(alg(PULSE_Y), c.pulse) << c.time;
        EXPECT_DOUBLE_EQ(alg(TRAP_Y), c.trapezoid) << c.time;
    }
}

TEST_F(ModelRecord, OffsetsAndIdleStates)
{
    start_model();
    par(PULSE_OFFSET) = -1;
    par(TRAP_OFFSET) = 0.5;
    par(TRAP_START) = 1;
    data->time = 0.5;  // before the trapezoid's start
    functionDAE_output();
    functionDAE_output2();
    EXPECT_DOUBLE_EQ(alg(TRAP_Y), 0.5);
    EXPECT_DOUBLE_EQ(alg(PULSE_Y), 0.0);

    par(TRAP_START) = 0;
    for (double counter2 : {0.0, 0.99, -0.99}) {
        alg(TRAP_COUNTER2) = counter2;
        data->time = 1.0;
        functionDAE_output();
        EXPECT_DOUBLE_EQ(alg(TRAP_Y), 0.5) << counter2;
    }
}

TEST_F(ModelRecord, DerivativeAndResidual)
{
    data->time = 0;
    functionODE();
    EXPECT_EQ(data->statesDerivatives[0], 0.0);

    double t = 0.3, y = 5, delta = 0;
    long_int ires = 0;
    data->statesDerivatives[0] = 0.25;
    data->time = 7;
    double* states = data->states;
    EXPECT_EQ(functionDAE_res(&t, &y, nullptr, &delta, &ires, nullptr, nullptr), 0);
    EXPECT_DOUBLE_EQ(delta, std::sin(0.3 * K) - 0.25);
    EXPECT_EQ(ires, 0);
    EXPECT_EQ(data->time, 7);
    EXPECT_EQ(data->states, states);
    EXPECT_EQ(data->statesDerivatives[0], 0.25);

    modelErrorCode = 3;
    functionDAE_res(&t, &y, nullptr, &delta, &ires, nullptr, nullptr);
    EXPECT_EQ(ires, -1);
    EXPECT_EQ(modelErrorCode, 0);
    modelErrorCode = 3;
    functionDAE_res(&t, &y, nullptr, &delta, nullptr, nullptr, nullptr);
    EXPECT_EQ(modelErrorCode, 0);
}

// The derivative's sine is remembered for the last time it was computed for:
// a time repeated in a row, or left and taken up again, or of the other zero
// or another NaN, each gives the bits of sin(t·K) itself.
TEST_F(ModelRecord, DerivativeGivesTheSineOfEveryTimeInAnyOrder)
{
    const double nan = std::nan(""), other_nan = -std::nan("1");
    const double times[] = {0.0, -0.0, -0.0, 0.0, 0.3, 0.3, 1e-300, 0.3, 2.5, nan, other_nan, nan, -7.25, 0.0};
    for (double t : times) {
        data->time = t;
        functionODE();
        const double expected = std::sin(t * K);
        EXPECT_EQ(std::memcmp(&data->statesDerivatives[0], &expected, sizeof expected), 0)
            << "t = " << t << ": " << data->statesDerivatives[0] << " instead of " << expected;
    }
}

// An exact tie during an event update follows the trend of x - y over the
// two stored points; outside an update it is decided plainly.
TEST_F(ModelRecord, TiesDuringAnUpdateFollowTheTrend)
{
    start_model();
    functionDAE_output2();
    struct Case {
        double old_time2, old_time;
        double pulse;
    };
    // x - y = time - (T0 + T_width), T0 stored as 0 at both points: it rises
    // when time rises, so time >= T0 + T_width holds and the pulse is low.
    for (const Case c : {Case{0.9, 0.99, 0}, Case{0.99, 0.9, 1}, Case{0.9, 0.9, 0}}) {
        data->oldTime2 = c.old_time2;
        data->oldTime = c.old_time;
        data->oldAlgebraics[PULSE_T0] = data->oldAlgebraics2[PULSE_T0] = 0;
        data->time = 1.0;
        function_updateDependents();
        EXPECT_EQ(inUpdate, 0);
        EXPECT_DOUBLE_EQ(alg(PULSE_Y), c.pulse) << c.old_time2 << " " << c.old_time;
        EXPECT_EQ(data->time, 1.0);
    }
    // While initializing, relations are plain: at the tie the pulse is low.
    data->oldTime2 = 0.99;
    data->oldTime = 0.9;
    data->initializing = 1;
    function_updateDependents();
    EXPECT_DOUBLE_EQ(alg(PULSE_Y), 0);
}

// ---------------------------------------------------------------------------
// Initial equations

TEST_F(ModelRecord, InitialResidualsVanishOnTheEquations)
{
    start_model();
    data->time = 0.3;
    functionODE();
    functionDAE_output();
    functionDAE_output2();
    initial_residual();
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(data->initialResiduals[i], 0.0, 1e-15) << i;

    alg(PULSE_Y) += 1;
    initial_residual();
    EXPECT_DOUBLE_EQ(data->initialResiduals[1], 1.0);
    EXPECT_NEAR(data->initialResiduals[0], 0.0, 1e-15);
    EXPECT_NEAR(data->initialResiduals[2], 0.0, 1e-15);
    EXPECT_NEAR(data->initialResiduals[3], 0.0, 1e-15);
}

TEST(ModelDiagnostics, DivisionErrorReportsOnce)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(division_error(0.0, "x = a / b"), 0.0);
    EXPECT_EQ(division_error(2.5, "y = c / d"), 2.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Division by zero in partial equation: x = a / b.\n");
}
