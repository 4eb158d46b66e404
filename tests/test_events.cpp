// The event side on the real model: operators, the memory of previous
// values, the model's zero crossings and when-clauses, the event queue and
// the event iteration, with the rows each executed event stores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "result_sink.h"

using namespace fixture;

// ---------------------------------------------------------------------------
// Operators

TEST(RelationOperators, SignTellsTheRelation)
{
    EXPECT_EQ(Less(1, 2), -1);
    EXPECT_EQ(LessEq(1, 2), -1);
    EXPECT_EQ(Greater(1, 2), 1);
    EXPECT_EQ(GreaterEq(1, 2), 1);
    EXPECT_EQ(GreaterEq(2, 2), 0);
}

TEST(SamplingFunction, ContinuousAcrossItsStartAndZeroAtInstants)
{
    EXPECT_EQ(Sample(0, 1, 2), -1.0);
    EXPECT_DOUBLE_EQ(Sample(0.5, 1, 2), -1.0);
    EXPECT_EQ(Sample(1, 1, 2), 0.0);
    EXPECT_NEAR(Sample(3, 1, 2), 0.0, 1e-15);
    EXPECT_NEAR(Sample(2, 1, 2), 0.0, 1e-15);  // falls through zero mid-interval
    EXPECT_GT(Sample(1.5, 1, 2), 0.0);
}

using SampleCondition = ModelRecord;

// While roots are handled the condition holds exactly when an instant of the
// sampling lies in the stretch since the previous root handling, however late
// in the run, and never at other events.
TEST_F(SampleCondition, TrueWhenAnInstantLiesSinceThePreviousRoots)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double start, interval, from, to;
        int in_sample;
        double expected;
    };
    const Case cases[] = {
        {"the roots of an instant", 0, 1, 1.5, 2 + 1e-12, 1, 1.0},
        {"an instant a rounding after the roots", 0, 1, 1.5, 2 - 1e-16, 1, 1.0},
        {"an event just after the instant's own", 0, 1, 2 + 1e-12, 2 + 1e-11, 1, 0.0},
        {"an event a twentieth after the instant", 0, 1, 2 + 1e-12, 2.05, 1, 0.0},
        {"an event before the next instant", 0, 1, 2.05, 2.95, 1, 0.0},
        {"an event before the sampling starts", 0, 1, -2, -1, 1, 0.0},
        {"the first instant", 0.5, 1.2, 0.3, 0.5 + 1e-13, 1, 1.0},
        {"late in a long run", 5000, 0.001, 5000.001 + 1.1e-9, 5000.002 + 1.1e-9, 1, 1.0},
        {"late in a long run, between instants", 5000, 0.001, 5000.002 + 1.1e-9, 5000.0025, 1, 0.0},
        {"a sampling started before the run", -1.3, 1, 0.2, 0.7 + 1e-13, 1, 1.0},
        {"an infinite interval at its start", 0.5, inf, 0.2, 0.5 + 1e-13, 1, 1.0},
        {"an infinite interval later on", 0.5, inf, 0.5 + 1e-13, 100, 1, 0.0},
        {"an infinite interval before its start", 0.5, inf, 0.1, 0.2, 1, 0.0},
        {"a zero interval", 0, 0, 1, 2, 1, 0.0},
        {"a negative interval", 0, -1, 1.5, 2.5, 1, 0.0},
        {"outside root handling", 0, 1, 1.5, 2 + 1e-12, 0, 0.0},
    };
    for (const Case& c : cases) {
        openStartSampleWindow(c.from);
        advanceSampleWindow(c.to);
        data->time = c.to;
        inSample = c.in_sample;
        EXPECT_EQ(sample(c.start, c.interval), c.expected) << c.what;
    }
}

// At the start of the run the instants at the start time hold, and only those.
TEST_F(SampleCondition, AtTheStartOnlyTheInstantsAtTheStartTime)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double start, interval, run_start;
        double expected;
    };
    const Case cases[] = {
        {"a sampling that starts with the run", 0, 1, 0, 1.0},
        {"one that starts later", 0.5, 1, 0, 0.0},
        {"one that started before, with an instant at the start", -2, 0.5, 0, 1.0},
        {"one whose rounded instant lies a rounding after the start", -3, 0.1, 0, 1.0},
        {"one that started before, between instants", -1.3, 1, 0, 0.0},
        {"an infinite interval starting with the run", 7, inf, 7, 1.0},
        {"an infinite interval that started before", -1, inf, 0, 0.0},
    };
    inSample = 1;
    for (const Case& c : cases) {
        openStartSampleWindow(c.run_start);
        data->time = c.run_start;
        EXPECT_EQ(sample(c.start, c.interval), c.expected) << c.what;
    }
}

// The instants before a run's start: those the start handling does not see.
TEST(SampleInstants, CountedBeforeTheStartOfARun)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, interval, run_start, before, last;
    };
    const Case cases[] = {
        {0, 1, 0, 0, 0},        {1, 1, 0, 0, 0},         {-1.3, 1, 0, 2, -0.3},      {-2, 0.5, 0, 4, -0.5},
        {-3, 0.1, 0, 30, -0.1}, {-1, inf, 0, 1, -1},     {0, inf, 0, 0, 0},          {-5, 0, 0, 0, 0},
        {-1e6, 1e-3, 0, 1e9, -1e-3},
    };
    for (const Case& c : cases) {
        const double n = sampleInstantsBefore(c.start, c.interval, c.run_start);
        EXPECT_EQ(n, c.before) << c.start << " every " << c.interval;
        if (n > 0) {
            EXPECT_NEAR(sampleInstant(c.start, c.interval, n - 1), c.last, 1e-9) << c.start;
        }
    }
    EXPECT_EQ(sampleInstant(3, inf, 0), 3);  // not 0·inf
}

using ValueMemory = ModelRecord;

TEST_F(ValueMemory, SaveAndPreByVector)
{
    data->helpVars[1] = 1;
    data->states[0] = 2;
    data->statesDerivatives[0] = 3;
    data->algebraics[4] = 4;
    data->parameters[0] = 5;
    save_all_as_previous();
    EXPECT_EQ(h_saved[1], 1);
    EXPECT_EQ(x_saved[0], 2);
    EXPECT_EQ(xd_saved[0], 3);
    EXPECT_EQ(y_saved[4], 4);

    data->algebraics[4] = 40;
    EXPECT_EQ(pre(data->algebraics[4]), 4);
    save_as_previous(data->algebraics[4]);
    EXPECT_EQ(pre(data->algebraics[4]), 40);
    data->statesDerivatives[0] = 30;
    save_as_previous(data->statesDerivatives[0]);
    EXPECT_EQ(xd_saved[0], 30);
    EXPECT_EQ(x_saved[0], 2);

    // Parameters have no memory: save stores nothing, pre is the value.
    save_as_previous(data->parameters[0]);
    data->parameters[0] = 6;
    EXPECT_EQ(pre(data->parameters[0]), 6);
}

TEST_F(ValueMemory, VerboseSavePrintsNameAndValue)
{
    sim_verbose = 1;
    data->algebraics[1] = 0.5;
    testing::internal::CaptureStdout();
    save_as_previous(data->algebraics[1]);
    save_as_previous(data->parameters[2]);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "save pulse.T0 = 0.500000\nsave  = 2.000000\n");
    sim_verbose = 0;
}

TEST_F(ValueMemory, EdgeAndChange)
{
    struct Case {
        double before, now;
        bool edge, change;
    };
    const Case cases[] = {
        {1, 1, false, false}, {0, 1, true, true}, {1, 0, false, true}, {0, 0, false, false},
        {0, NAN, true, true}, {2, -3, false, false},
    };
    for (const Case& c : cases) {
        data->helpVars[0] = c.before;
        save_all_as_previous();
        data->helpVars[0] = c.now;
        EXPECT_EQ(edge(data->helpVars[0]), c.edge) << c.before << " -> " << c.now;
        EXPECT_EQ(change(data->helpVars[0]), c.change) << c.before << " -> " << c.now;
    }
}

// ---------------------------------------------------------------------------
// The model's crossings and clauses

class ModelEvents : public ModelRecord {
protected:
    long_int rows_stored_by(void (*action)())
    {
        const long_int before = rows.rows();
        action();
        return rows.rows() - before;
    }

    std::vector<long_int> queue() const { return {EventQueue.begin(), EventQueue.end()}; }
};

TEST_F(ModelEvents, DisabledCrossingsAnswerOne)
{
    start_model();
    double g[8];
    for (int i = 0; i < 8; ++i) zeroCrossingEnabled[i] = 0;
    double t = 0.25;
    function_zeroCrossing(nullptr, &t, nullptr, nullptr, g, nullptr, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g[i], 1.0) << i;

    for (int i = 0; i < 8; ++i) zeroCrossingEnabled[i] = (i % 2) ? -1 : 1;
    data->time = 3;
    function_zeroCrossing(nullptr, &t, nullptr, nullptr, g, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(g[0], 0.25 - 1.5);
    EXPECT_DOUBLE_EQ(g[1], -(0.25 - 0.5));
    EXPECT_DOUBLE_EQ(g[2], 2.0 - 0.25);
    EXPECT_DOUBLE_EQ(g[3], -(0.25 - 0));
    EXPECT_DOUBLE_EQ(g[6], Sample(0.25, 0, 2));
    EXPECT_DOUBLE_EQ(g[7], -Sample(0.25, 0, 3));
    // The time is restored; the derivative and the trapezoid hold values at t.
    EXPECT_EQ(data->time, 3);
    EXPECT_DOUBLE_EQ(data->statesDerivatives[0], std::sin(0.25 * 628.318530717));
    EXPECT_DOUBLE_EQ(alg(TRAP_Y), 0.5);

    // Disabled and enabled crossings side by side: each answers on its own.
    double plain[8];
    for (int i = 0; i < 8; ++i) zeroCrossingEnabled[i] = 1;
    function_zeroCrossing(nullptr, &t, nullptr, nullptr, plain, nullptr, nullptr);
    const int mixed[8] = {0, 1, -1, 0, 1, 0, 0, -1};
    for (int i = 0; i < 8; ++i) zeroCrossingEnabled[i] = mixed[i];
    function_zeroCrossing(nullptr, &t, nullptr, nullptr, g, nullptr, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g[i], mixed[i] == 0 ? 1.0 : mixed[i] * plain[i]) << i;
}

TEST_F(ModelEvents, HandledCrossingsSaveTheOutputTheyChange)
{
    start_model();
    struct Case {
        long_int index;
        Algebraic saved;  // PULSE_T0 marks "nothing"
    };
    for (const Case c : {Case{0, TRAP_Y}, Case{2, TRAP_Y}, Case{3, TRAP_Y}, Case{4, PULSE_Y}, Case{5, PULSE_Y},
                         Case{6, PULSE_T0}, Case{7, PULSE_T0}, Case{9, PULSE_T0}}) {
        for (int i = 0; i < 7; ++i) y_saved[i] = -1;
        alg(TRAP_Y) = 0.75;
        alg(PULSE_Y) = 0.25;
        handleZeroCrossing(c.index);
        for (int i = 0; i < 7; ++i) {
            const double expected = (c.saved != PULSE_T0 && i == c.saved) ? data->algebraics[i] : -1;
            EXPECT_EQ(y_saved[i], expected) << "crossing " << c.index << " variable " << i;
        }
    }
}

TEST_F(ModelEvents, CounterClauseLowersOnlyPositiveCounts)
{
    start_model();
    struct Case {
        double previous, expected;
    };
    for (const Case c : {Case{1, 0}, Case{5, 4}, Case{0, 0}, Case{-1, -1}}) {
        alg(TRAP_COUNTER) = c.previous;
        save_all_as_previous();
        function_when(2);
        EXPECT_EQ(alg(TRAP_COUNTER), c.expected) << c.previous;
    }
}

TEST_F(ModelEvents, SecondCounterTakesTheCountFromBeforeTheEvent)
{
    start_model();
    alg(TRAP_COUNTER) = 2;
    alg(TRAP_COUNTER2) = 2;
    save_all_as_previous();
    function_when(2);
    EXPECT_EQ(alg(TRAP_COUNTER), 1);
    function_when(1);
    EXPECT_EQ(alg(TRAP_COUNTER2), 2);
}

TEST_F(ModelEvents, ClausesSetPeriodStartsAndUnknownClausesDoNothing)
{
    start_model();
    data->time = 4.5;
    function_when(0);
    EXPECT_EQ(alg(TRAP_T0), 4.5);
    EXPECT_EQ(y_saved[TRAP_T0], 0.0);
    function_when(3);
    EXPECT_EQ(alg(PULSE_T0), 4.5);

    std::vector<double> before(data->algebraics, data->algebraics + 7);
    function_when(4);
    function_when(-1);
    EXPECT_EQ(std::vector<double>(data->algebraics, data->algebraics + 7), before);
}

TEST_F(ModelEvents, CommonInstantQueuesTheClausesInReverseOrder)
{
    par(TRAP_PERIOD) = 2;  // both samplings have an instant at time 2
    start_model();
    data->time = 2;
    save_all_as_previous();
    inSample = 1;
    advanceSampleWindow(2);
    function_updateDependents();
    EXPECT_EQ(data->helpVars[3], 1.0);
    EXPECT_EQ(data->helpVars[0], 1.0);
    EXPECT_EQ(checkForDiscreteVarChanges(), 1);
    EXPECT_EQ(queue(), (std::vector<long_int>{11, 10, 9, 8}));

    // Executing them runs clause 3 first (pulse), then 2, 1, 0, one row each.
    double t = 2;
    const long_int before = rows.rows();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ExecuteNextEvent(&t));
    EXPECT_FALSE(ExecuteNextEvent(&t));
    EXPECT_EQ(rows.rows() - before, 4);
    EXPECT_EQ(alg(PULSE_T0), 2);
    EXPECT_EQ(alg(TRAP_T0), 2);
    EXPECT_EQ(alg(TRAP_COUNTER), 1);
    EXPECT_EQ(alg(TRAP_COUNTER2), 2);
}

TEST_F(ModelEvents, TrapezoidConditionsTogetherQueueTenNineEight)
{
    start_model();
    data->time = 3;  // a trapezoid instant that is not a pulse instant
    save_all_as_previous();
    inSample = 1;
    advanceSampleWindow(2.5);  // the pulse instant at 2 was handled before
    advanceSampleWindow(3);
    function_updateDependents();
    EXPECT_EQ(checkForDiscreteVarChanges(), 1);
    EXPECT_EQ(queue(), (std::vector<long_int>{10, 9, 8}));
}

// ---------------------------------------------------------------------------
// Queue and execution

TEST_F(ModelEvents, QueueHoldsEachIdOnceAndExecutesInOrder)
{
    start_model();
    AddEvent(3);
    AddEvent(3);
    double t = 0;
    const long_int before = rows.rows();
    EXPECT_TRUE(ExecuteNextEvent(&t));
    EXPECT_FALSE(ExecuteNextEvent(&t));
    EXPECT_EQ(rows.rows() - before, 1);
}

TEST_F(ModelEvents, ChangeMarkerRunsOnlyTheCommonSteps)
{
    start_model();
    alg(PULSE_Y) = 9;  // recomputed by the dependent update
    AddEvent(-1);
    double t = 0.5;
    data->time = 0.5;
    std::vector<double> saved(y_saved, y_saved + 7);
    EXPECT_TRUE(ExecuteNextEvent(&t));
    EXPECT_TRUE(EventQueue.empty());
    EXPECT_EQ(alg(PULSE_Y), 1.0);
    EXPECT_EQ(std::vector<double>(y_saved, y_saved + 7), saved);  // no handler saved anything
}

TEST_F(ModelEvents, WhenEventRunsAtTheEventTime)
{
    start_model();
    data->time = 0;
    AddEvent(8 + 0);
    double t = 1.25;
    ASSERT_TRUE(ExecuteNextEvent(&t));
    EXPECT_EQ(alg(TRAP_T0), 1.25);
    EXPECT_EQ(data->time, 1.25);
}

TEST_F(ModelEvents, VerboseExecutionNamesTheId)
{
    start_model();
    sim_verbose = 1;
    AddEvent(10);
    double t = 3;
    testing::internal::CaptureStdout();
    ExecuteNextEvent(&t);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    sim_verbose = 0;
    EXPECT_EQ(out.rfind("Executing event id:10\n", 0), 0u) << out;
}

TEST_F(ModelEvents, SignsTakenAtZeroDisableTheCrossing)
{
    start_model();
    data->time = 0.5;  // exactly the end of the trapezoid's rising phase
    calcEnabledZeroCrossings();
    EXPECT_EQ(zeroCrossingEnabled[1], 0);
    EXPECT_EQ(zeroCrossingEnabled[0], -1);
    EXPECT_EQ(zeroCrossingEnabled[2], 1);
    double g[8];
    double later = 0.75;  // past the end of the rising phase: no event
    function_zeroCrossing(nullptr, &later, nullptr, nullptr, g, nullptr, nullptr);
    EXPECT_EQ(g[1], 1.0);
    EXPECT_GT(g[0], 0.0);  // still on the side it was on
}

TEST_F(ModelEvents, NoNewEventsWhileNothingChanges)
{
    start_model();
    data->time = 0.25;
    function_updateDependents();
    save_all_as_previous();
    calcEnabledZeroCrossings();
    double t = 0.25;
    CheckForNewEvents(&t);
    EXPECT_TRUE(EventQueue.empty());

    // A crossing that switched sides since the signs were taken is queued.
    t = 0.6;
    CheckForNewEvents(&t);
    EXPECT_EQ(queue(), (std::vector<long_int>{1}));
}

TEST_F(ModelEvents, InitialEventsQueueEveryCrossingOnce)
{
    start_model();
    data->initializing = 1;
    function_updateDependents();
    double t = 0;
    EXPECT_EQ(CheckForInitialEvents(&t), 0);
    EXPECT_EQ(queue(), (std::vector<long_int>{0, 1, 2, 3, 4, 5, 6, 7}));
    const long_int before = rows.rows();
    EXPECT_EQ(StartEventIteration(&t), 0);
    EXPECT_TRUE(EventQueue.empty());
    EXPECT_EQ(rows.rows() - before, 8);
}

TEST_F(ModelEvents, CrossingThatSatOnZeroIsHandledOnceItLeavesZero)
{
    par(TRAP_START) = 0.0;
    start_model();
    data->time = 0;
    calcEnabledZeroCrossings();  // crossings 3 and 5 (time - start times) sit on zero
    ASSERT_EQ(zeroCrossingEnabled[3], 0);
    ASSERT_EQ(zeroCrossingEnabled[5], 0);
    data->time = 1e-12;  // the end of the first tiny step
    long_int roots[8] = {};
    const long_int before = rows.rows();
    sim_verbose = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkForInitialZeroCrossings(roots), 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    sim_verbose = 0;
    // Exactly those two were handled first, in index order, each saving its
    // output as the equations give it just after the start.
    EXPECT_EQ(out.rfind("checkForIntialZeroCrossings\nsave trapezoid.y = 0.000000\nsave pulse.y = 1.000000\n", 0), 0u)
        << out;
    EXPECT_NE(out.find("checkForIntialZeroCrossings done.\n"), std::string::npos);
    EXPECT_GE(rows.rows() - before, 1);
    EXPECT_TRUE(EventQueue.empty());
    EXPECT_EQ(zeroCrossingEnabled[3], 1);  // signs taken again, away from zero
    EXPECT_EQ(zeroCrossingEnabled[5], 1);
}

// ---------------------------------------------------------------------------
// Event sequences as the DASSL loop runs them at a root

class EventSequences : public ModelEvents {
protected:
    // Handles a root of the given crossings at time t as the loop does.
    void root_at(double t, std::vector<long_int> crossings)
    {
        long_int roots[8] = {};
        for (long_int i : crossings) roots[i] = 1;
        data->time = t;
        function_updateDependents();
        save_all_as_previous();
        calcEnabledZeroCrossings();
        StateEventHandler(roots, &t);
        CheckForNewEvents(&t);
        ASSERT_EQ(StartEventIteration(&t), 0);
        save_all_as_previous();
    }

    // Runs every instant of the trapezoid sampling up to stop and counts the
    // periods that start and run (a start with counter2 at 0 stays idle).
    int periods_started(double stop)
    {
        int started = 0;
        for (double t = par(TRAP_START); t <= stop; t += par(TRAP_PERIOD)) {
            const double t0 = alg(TRAP_T0);
            root_at(t + 1e-12, {7});
            if (alg(TRAP_T0) != t0 && std::trunc(alg(TRAP_COUNTER2)) != 0) ++started;
        }
        return started;
    }
};

TEST_F(EventSequences, PulseInstantStartsAPeriodWithOneRowPerEvent)
{
    start_model();
    const long_int before = rows.rows();
    root_at(2 + 1e-12, {6});
    EXPECT_DOUBLE_EQ(alg(PULSE_T0), 2 + 1e-12);
    EXPECT_EQ(alg(PULSE_Y), 1.0);
    // First pass: clause 3 and the change marker. Second pass: the marker
    // again (the condition fell back once the pass ended) and crossing 4,
    // whose high phase began with the new period. One row each.
    EXPECT_EQ(rows.rows() - before, 4);
    EXPECT_EQ(inSample, 0);
    EXPECT_TRUE(EventQueue.empty());
}

TEST_F(EventSequences, TrapezoidRunsItsNumberOfPeriods)
{
    struct Case {
        double nperiod;
        int periods;
    };
    for (const Case c : {Case{1, 1}, Case{3, 3}, Case{0, 0}, Case{-1, 10}}) {
        par(TRAP_NPERIOD) = c.nperiod;
        par(TRAP_START) = 1;
        par(TRAP_PERIOD) = 3;
        data->time = 0;
        start_model();
        EXPECT_EQ(periods_started(1 + 9 * 3), c.periods) << c.nperiod;
        if (c.nperiod >= 0) EXPECT_EQ(alg(TRAP_COUNTER2), 0) << c.nperiod;
        else EXPECT_EQ(alg(TRAP_COUNTER), -1);
    }
}

// A pulse edge shortly after a trapezoid instant, and a pulse instant before
// the trapezoid starts, must leave the trapezoid's bookkeeping alone.
TEST_F(EventSequences, OtherEventsDoNotFireTheTrapezoidClauses)
{
    par(TRAP_START) = 1;
    par(TRAP_PERIOD) = 3;
    par(PULSE_PERIOD) = 2.1;  // pulse edge at 1.05, within a tenth of 1
    par(PULSE_WIDTH) = 50;
    start_model();
    root_at(1 + 1e-12, {7});
    const double t0 = alg(TRAP_T0);
    const double counter = alg(TRAP_COUNTER), counter2 = alg(TRAP_COUNTER2);
    root_at(1.05, {4});
    EXPECT_EQ(alg(TRAP_T0), t0);
    EXPECT_EQ(alg(TRAP_COUNTER), counter);
    EXPECT_EQ(alg(TRAP_COUNTER2), counter2);

    // Before the start: time -2 is a virtual instant of the trapezoid sampling.
    par(TRAP_START) = 4;
    start_model();
    root_at(-2 + 1e-12, {6});
    EXPECT_EQ(alg(TRAP_T0), 4);
    EXPECT_EQ(alg(TRAP_COUNTER), 2);
    EXPECT_EQ(alg(TRAP_COUNTER2), 2);
}
