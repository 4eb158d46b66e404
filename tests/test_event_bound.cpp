// The event iteration ends, with an error result, when a model's events keep
// re-triggering each other; it is linked with a model that does exactly that.
#include <gtest/gtest.h>

#include "model_interface.h"
#include "simulation_events.h"
#include "simulation_result.h"
#include "simulation_runtime.h"

extern int retrigger_reports_change;

TEST(EventIterationBound, SelfTriggeringClauseStopsWithAnError)
{
    globalData = initializeDataStruc(DF_ALL);
    ASSERT_EQ(initializeEventData(), 0);
    ASSERT_EQ(initializeResult(10, 1, 1, 1), 0);
    double t = 1.0;
    AddEvent(1);
    const long_int before = actualPoints;
    EXPECT_EQ(StartEventIteration(&t), -1);
    EXPECT_TRUE(EventQueue.empty());
    EXPECT_EQ(inSample, 0);
    // One row per executed event: the clause ran once per pass, and every
    // row is kept even beyond the planned size of the table.
    EXPECT_EQ(actualPoints - before, 1000);

    // The start-up check, which repeats while the model reports a change,
    // is bounded as well.
    retrigger_reports_change = 1;
    EXPECT_EQ(CheckForInitialEvents(&t), -1);
    retrigger_reports_change = 0;
    EventQueue.clear();
    EXPECT_EQ(CheckForInitialEvents(&t), 0);
    deinitializeEventData();
}
