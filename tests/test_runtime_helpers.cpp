// The DASSL loop's helpers: the output grid, the tiny step, the reading of
// the integrator's failure codes, the store of the last two output points,
// and the verbosity option.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_fixture.h"

using namespace fixture;

using OutputGrid = ModelRecord;

TEST_F(OutputGrid, StridesOfAThousandthReachEveryGridPoint)
{
    struct Case {
        double last_emit, t, step, stop;
        double expected, expected_last_emit;
        int expected_request;
    };
    // The target is t + 0.001 unless it meets the grid time last_emit + step. From 4.9995 the
    // stride would end at 5.0005, so it is cut to 4.95 + 0.05 = 5.0. In the last two rows the
    // stride ends 5e-11 and 2e-10 short of 0.05, one on each side of the tolerance.
    const Case cases[] = {
        {0.0, 0.0, 0.05, 5, 0.001, 0.0, 0},
        {0.0, 0.049, 0.05, 5, 0.05, 0.05, 1},
        {4.95, 4.9995, 0.05, 5, 5.0, 5.0, 1},
        {4.95, 4.9995, 0.05, 4.99, 4.99, 5.0, 1},  // stop cuts the target, not the grid
        {0.0, 0.04899999995, 0.05, 5, 0.05, 0.05, 1},  // within 1e-10 of the grid time
        {0.0, 0.0489999998, 0.05, 5, 0.0499999998, 0.0, 0},  // just outside
    };
    for (const Case& c : cases) {
        // newTime writes both fields, so each row sets them again. The last row expects 0.0 and no
        // request right after a row that leaves 0.05 and 1.
        data->lastEmitTime = c.last_emit;
        data->emitRequested = 0;
        EXPECT_DOUBLE_EQ(newTime(c.t, c.step, c.stop), c.expected) << c.t;
        EXPECT_DOUBLE_EQ(data->lastEmitTime, c.expected_last_emit) << c.t;
        EXPECT_EQ(data->emitRequested, c.expected_request) << c.t;
    }
}

// With a step below a thousandth the target is counted in whole steps from zero: 2.4 steps go to
// 3, and a time already on a multiple moves on to the next one instead of staying.
TEST_F(OutputGrid, SmallStepsGoToTheNextMultipleFromTimeZero)
{
    const double h = 0.0005;
    data->emitRequested = 0;
    data->lastEmitTime = 0.123;
    EXPECT_DOUBLE_EQ(newTime(2.4 * h, h, 5), 3 * h);
    EXPECT_EQ(data->emitRequested, 1);
    EXPECT_DOUBLE_EQ(newTime(3 * h, h, 5), 4 * h);
    EXPECT_DOUBLE_EQ(newTime(4.9999, h, 5), 5.0);
    // The last emit time is neither the base of these targets nor updated by them, so the
    // arbitrary 0.123 must survive all three calls exactly.
    EXPECT_EQ(data->lastEmitTime, 0.123);
}

TEST(TinyStep, ThousandUnitRoundoffsScaledByTime)
{
    // 2^-52 is the spacing of doubles just above 1, so the step at time 0 is about 2.2e-13. Time
    // enters by its magnitude: -2 gives 2000 units.
    const double u = std::ldexp(1.0, -52);
    EXPECT_DOUBLE_EQ(calcTinyStep(0), 1000 * u);
    EXPECT_DOUBLE_EQ(calcTinyStep(-2), 2000 * u);
    EXPECT_DOUBLE_EQ(calcTinyStep(5), 5000 * u);
    // NaN is unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(calcTinyStep(NAN)));
    // Times that vanish beside the step at 0 count as 0; a time just large
    // enough to show keeps its own scale.
    for (const double t : {1e-30, -1e-140, 1e-300, 1e-309, -1e-310, 5e-324}) EXPECT_EQ(calcTinyStep(t), 1000 * u) << t;
    // Doubles near 1000 * 2^-52 lie 2^-95, about 2.5e-29, apart. Adding 1e-28 therefore changes
    // the step, while 1e-30 is rounded away.
    EXPECT_DOUBLE_EQ(calcTinyStep(1e-28), 1000 * u * 1e-28);
    EXPECT_DOUBLE_EQ(calcTinyStep(-1e-20), 1000 * u * 1e-20);
}

TEST(IntegratorStatus, FailureCodesAndTheirMessages)
{
    struct Case {
        long_int idid;
        bool go_on;
        std::string message;
    };
    // Codes without a message let the run go on, including negative ones such as -7 and -34. The
    // neighbouring -33 stops it.
    const Case cases[] = {
        {-1, false, "A large amount of work has been expended.(About 500 steps)\n"},
        {-2, false, "The error tolerances are too stringent.\n"},
        {-6, false, "DDASSL had repeated error test failures on the last attempted step.\n"},
        {-8, false, "The matrix of partial derivatives is singular.\n"},
        {-9, false, "The corrector could not converge. There were repeated error test failures in this step.\n"},
        {-10, false, "The corrector could not converge because IRES was equal to minus one.\n"},
        {-11, false, "IRES equal to -2 was encountered and control is being returned to the calling program.\n"},
        {-12, false, "DDASSL failed to compute the initial YPRIME.\n"},
        {-33, false, "The code has encountered trouble from which it cannot recover. \n"},
        {-7, true, ""},
        {-4, true, ""},
        {-34, true, ""},
        {2, true, ""},
        {4, true, ""},
    };
    for (const Case& c : cases) {
        // The tolerances are passed by address and may be changed, so each code gets fresh ones.
        double atol = 1e-10, rtol = 1e-10;
        testing::internal::CaptureStderr();
        EXPECT_EQ(integrator_can_go_on(c.idid, &atol, &rtol), c.go_on) << c.idid;
        // Fetching the text also ends the capture, which has to happen before the next row can
        // start its own.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.idid;
        EXPECT_EQ(atol, 1e-10);
    }
}

// Eleven results -3 raise ATOL and go on; the twelfth of the run stops, and
// a new run starts counting again.
TEST(IntegratorStatus, ZeroAbsoluteToleranceIsRaisedElevenTimesARun)
{
    // The count of -3 results outlives a call, so it is cleared first; otherwise the limit could
    // come before the twelfth result.
    reset_integrator_status();
    for (int i = 1; i <= 11; ++i) {
        // ATOL goes back to zero in every pass, so each of the eleven calls has to raise it
        // itself.
        double atol = 0, rtol = 1e-10;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(integrator_can_go_on(-3, &atol, &rtol)) << i;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(atol, 1e-6);
    }
    double atol = 0, rtol = 1e-10;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(integrator_can_go_on(-3, &atol, &rtol));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The local error test cannot be satisfied because you specified a zero component in ATOL and the "
              "corresponding computed solution component is zero. Thus, a pure relative error test is impossible "
              "for this component.\n");
    // The refusing call leaves ATOL at zero; only a call that lets the run go on raises it.
    EXPECT_EQ(atol, 0);

    reset_integrator_status();
    atol = 0;
    EXPECT_TRUE(integrator_can_go_on(-3, &atol, &rtol));
    EXPECT_EQ(atol, 1e-6);
}

using ExtrapolationStore = ModelRecord;

TEST_F(ExtrapolationStore, ShiftsOncePerTimeAndServesOldValues)
{
    data->time = 1;
    data->states[0] = 10;
    data->statesDerivatives[0] = 11;
    data->algebraics[TRAP_Y] = 12;
    storeExtrapolationData();
    data->time = 2;
    data->states[0] = 20;
    data->statesDerivatives[0] = 21;
    data->algebraics[TRAP_Y] = 22;
    storeExtrapolationData();
    // If the third call shifted, old would return 30 and old2 would return 20 instead of 20 and
    // 10.
    data->states[0] = 30;  // same time: no shift
    storeExtrapolationData();

    EXPECT_EQ(data->oldTime, 2);
    EXPECT_EQ(data->oldTime2, 1);
    // Old values are looked up by the address of the variable, so the current 30 in that place
    // does not matter.
    EXPECT_EQ(old(&data->states[0]), 20);
    EXPECT_EQ(old2(&data->states[0]), 10);
    EXPECT_EQ(old(&data->statesDerivatives[0]), 21);
    EXPECT_EQ(old2(&data->statesDerivatives[0]), 11);
    EXPECT_EQ(old(&data->algebraics[TRAP_Y]), 22);
    EXPECT_EQ(old2(&data->algebraics[TRAP_Y]), 12);
    // Parameters and help variables have no stored history, and their addresses give 0.0.
    EXPECT_EQ(old(&data->parameters[0]), 0.0);
    EXPECT_EQ(old2(&data->helpVars[0]), 0.0);
}

TEST(VerbosityOption, LevelFromTheWordsInItsValue)
{
    struct Case {
        std::vector<std::string> words;
        int level;
    };
    // Names are found anywhere inside the word after -lv and their levels combine, hence 3 for
    // both names in either order. An unknown name, a missing value or the form with an equals sign
    // leaves the level at 0.
    const Case cases[] = {
        {{"Quenmar"}, 0},
        {{"Quenmar", "-lv", "LOG_EVENTS"}, LOG_EVENTS},
        {{"Quenmar", "-lv", "LOG_NONLIN_SYS"}, LOG_NONLIN_SYS},
        {{"Quenmar", "-lv", "LOG_EVENTS,LOG_NONLIN_SYS"}, 3},
        {{"Quenmar", "-lv", "xxLOG_NONLIN_SYSxxLOG_EVENTS"}, 3},
        {{"Quenmar", "-lv", "LOG_DEBUG"}, 0},
        {{"Quenmar", "-lv"}, 0},
        {{"Quenmar", "-lv=LOG_EVENTS"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        // The pointers borrow the buffers of the strings in cases, so w must stay a reference; a
        // copy would be gone after its pass. No null pointer ends the array, so the count passed
        // below is its only bound.
        for (const std::string& w : c.words) argv.push_back(const_cast<char*>(w.c_str()));
        EXPECT_EQ(verboseLevel(static_cast<int>(argv.size()), argv.data()), c.level) << c.words.back();
    }
}
