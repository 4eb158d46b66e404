// The DDASRT driver: illegal input with its messages, the repeat after an
// unanswered error, the step budget, raised tolerances, intermediate output,
// the stop time, the start-up of INFO(11) and the failure returns of the
// step loop, each with the lines it prints.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ddassl_routines.h"
#include "test_ddasrt_support.h"

namespace {

// Residual of y' = -y in the implicit form G(t, y, y') = 0: the solver looks for y and y' that
// make delta zero. IRES is left alone, so this function does not report a failure.
int decay(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = yprime[0] + y[0];
    return 0;
}

// The starting values satisfy the residual (-1 + 1 = 0), so the solver can step at once without
// first computing y'. The exact solution exp(-t) is what the tests compare with. Each caller gets
// its own problem and may spoil it freely.
Integration decay_problem()
{
    Integration p(1, decay);
    p.y = {1.0};
    p.yprime = {-1.0};
    return p;
}

// y1' = -y1, y2' = -2 y2 from y = (1, 1), for vector tolerances.
Integration two_decays_problem()
{
    // A lambda without captures converts to a plain function pointer, which is the form of
    // residual that the problem is built from. A capture added here would stop that conversion
    // from compiling.
    int (*two_decays)(double*, double*, double*, double*, long_int*, double*, long_int*) =
        [](double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*) {
            delta[0] = yprime[0] + y[0];
            delta[1] = yprime[1] + 2.0 * y[1];
            return 0;
        };
    Integration p(2, two_decays);
    p.y = {1.0, 1.0};
    // Consistent with y = (1, 1): the residuals are -1 + 1 and -2 + 2. The exact solution is
    // exp(-t) and exp(-2t).
    p.yprime = {-1.0, -2.0};
    return p;
}

// The values lines of XERRWV, for messages whose values come from the run.
std::string values_line(long_int nr, double r1, double r2 = 0.0)
{
    // XERRWV takes its arguments by address, so even the zeros need variables. With NI = 0 no
    // integer is printed and i merely fills both integer slots; NR decides whether R1 alone or R1
    // and R2 appear.
    long_int nmes = 0, nerr = 0, level = 0, ni = 0, i = 0;
    // The expected text comes from the same routine that prints the driver's message, so a T or H
    // known only after the run, or a NaN, compares character for character. The literal texts in
    // the table below pin the number format itself.
    std::string printed = printed_by([&] { XERRWV("", &nmes, &nerr, &level, &ni, &i, &i, &nr, &r1, &r2); });
    return printed.substr(2);  // drop the empty message line " \n"
}

// One row of the table: change spoils an otherwise valid decay problem, tout is the target of the
// single call, and printed is the complete expected output, so an extra or missing line fails the
// row too.
struct IllegalInput {
    const char* name;
    std::function<void(Integration&)> change;
    double tout;
    const char* printed;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to show the parameter in
// its output; without it the row would appear as raw bytes.
void PrintTo(const IllegalInput& c, std::ostream* out) { *out << c.name; }

class IllegalInputOnFirstCall : public testing::TestWithParam<IllegalInput> {};

// A refused first call has four visible effects that are checked together: the message, IDID =
// -33, INFO(1) = -1, which marks the error as unanswered, and an unchanged T.
TEST_P(IllegalInputOnFirstCall, PrintsItsMessageAndReturnsMinus33)
{
    const IllegalInput& c = GetParam();
    Integration p = decay_problem();
    c.change(p);
    // Taken after the change, because some rows move the start time themselves, such as
    // tout_too_close with T = 1.
    double t = p.t;
    EXPECT_EQ(printed_by([&] { p.call(c.tout); }), c.printed);
    EXPECT_EQ(p.idid, -33);
    EXPECT_EQ(p.info[0], -1);
    EXPECT_EQ(p.t, t);
}

const char* const info_message = " DASSL--  SOME ELEMENT OF INFO VECTOR IS NOT ZERO OR ONE\n";

// The arrays are 0-based here while the messages count from 1: info[4] is INFO(5), iwork[2] is
// IWORK(3). The last argument names each test after its row, so row names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Messages, IllegalInputOnFirstCall,
    testing::Values(
        IllegalInput{"info1_two", [](Integration& p) { p.info[0] = 2; }, 1.0, info_message},
        IllegalInput{"info5_three", [](Integration& p) { p.info[4] = 3; }, 1.0, info_message},
        IllegalInput{"info11_negative", [](Integration& p) { p.info[10] = -1; }, 1.0, info_message},
        IllegalInput{"first_failing_check_wins",
                     [](Integration& p) {
                         // INFO(2) = 5 and NEQ = 0 are both illegal, but the expected text holds
                         // the INFO message alone: the driver stops at the first check that fails.
                         p.info[1] = 5;
                         p.neq = 0;
                     },
                     1.0, info_message},
        IllegalInput{"neq_zero", [](Integration& p) { p.neq = 0; }, 1.0,
                     " DASSL--  NEQ (=I1) .LE. 0\n      In above message,  I1 =         0\n"},
        IllegalInput{"maxord_six",
                     [](Integration& p) {
                         // INFO(9) = 1 makes the driver read the maximum order from IWORK(3). The
                         // rows with 6 and 0 lie just outside the accepted orders 1 to 5.
                         p.info[8] = 1;
                         p.iwork[2] = 6;
                     },
                     1.0, " DASSL--  MAXORD (=I1) NOT IN RANGE\n      In above message,  I1 =         6\n"},
        IllegalInput{"maxord_zero",
                     [](Integration& p) {
                         p.info[8] = 1;
                         p.iwork[2] = 0;
                     },
                     1.0, " DASSL--  MAXORD (=I1) NOT IN RANGE\n      In above message,  I1 =         0\n"},
        IllegalInput{"ml_equal_to_neq",
                     [](Integration& p) {
                         // INFO(6) = 1 selects a banded matrix with ML in IWORK(1) and MU in
                         // IWORK(2). A matrix of one row has no diagonal below the main one, so ML
                         // = 1 = NEQ is already refused.
                         p.info[5] = 1;
                         p.iwork[0] = 1;
                     },
                     1.0,
                     " DASSL--  ML (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ\n"
                     "      In above message,  I1 =         1\n"},
        IllegalInput{"mu_negative",
                     [](Integration& p) {
                         p.info[5] = 1;
                         p.iwork[1] = -1;
                     },
                     1.0,
                     " DASSL--  MU (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ\n"
                     "      In above message,  I1 =        -1\n"},
        IllegalInput{"rwork_one_short", [](Integration& p) { p.lrw = 59; }, 1.0,
                     " DASSL--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)\n"
                     "      In above message,  I1 =        60   I2 =        59\n"},
        IllegalInput{"rwork_counts_root_values",
                     [](Integration& p) {
                         // One equation without roots needs 60 RWORK entries, as the row before
                         // shows, and a root function adds three: 60 + 3·2 = 66. In the next row
                         // NEQ² = 2.5e9 exceeds 32 bits, and the length is printed as the largest
                         // 32-bit value, 2147483647, instead of wrapping round.
                         p.ng = 2;
                         p.jroot.resize(2);
                     },
                     1.0,
                     " DASSL--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)\n"
                     "      In above message,  I1 =        66   I2 =        60\n"},
        IllegalInput{"rwork_length_beyond_32_bits", [](Integration& p) { p.neq = 50000; }, 1.0,
                     " DASSL--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)\n"
                     "      In above message,  I1 =2147483647   I2 =        60\n"},
        IllegalInput{"iwork_one_short", [](Integration& p) { p.liw = 20; }, 1.0,
                     " DASSL--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)\n"
                     "      In above message,  I1 =        21   I2 =        20\n"},
        IllegalInput{"tout_equal_to_t", [](Integration&) {}, 0.0,
                     " DASSL--  TOUT (=R1) IS EQUAL TO T (=R2)\n"
                     "      In above,  R1 =   .0000000000000E+00   R2 =   .0000000000000E+00\n"},
        IllegalInput{"ng_negative", [](Integration& p) { p.ng = -1; }, 1.0,
                     " DASSL--  NG (=I1) .LT. 0\n      In above message,  I1 =        -1\n"},
        IllegalInput{"hmax_zero",
                     [](Integration& p) {
                         // INFO(7) = 1 makes RWORK(2) the largest step size. Zero is refused like
                         // a negative value, although the message speaks of .LT. 0.0.
                         p.info[6] = 1;
                         p.rwork[1] = 0.0;
                     },
                     1.0, " DASSL--  HMAX (=R1) .LT. 0.0\n      In above message,  R1 =   .0000000000000E+00\n"},
        IllegalInput{"hmax_negative",
                     [](Integration& p) {
                         p.info[6] = 1;
                         p.rwork[1] = -2.0;
                     },
                     1.0, " DASSL--  HMAX (=R1) .LT. 0.0\n      In above message,  R1 =  -.2000000000000E+01\n"},
        IllegalInput{"rtol_negative", [](Integration& p) { p.tolerances(-1e-6, 1e-6); }, 1.0,
                     " DASSL--  SOME ELEMENT OF RTOL IS .LT. 0\n"},
        IllegalInput{"atol_negative", [](Integration& p) { p.tolerances(1e-6, -1e-6); }, 1.0,
                     " DASSL--  SOME ELEMENT OF ATOL IS .LT. 0\n"},
        IllegalInput{"tolerances_zero", [](Integration& p) { p.tolerances(0.0, 0.0); }, 1.0,
                     " DASSL--  ALL ELEMENTS OF RTOL AND ATOL ARE ZERO\n"},
        IllegalInput{"weight_zero",
                     [](Integration& p) {
                         // An error weight is RTOL·|Y| + ATOL. With ATOL = 0 and Y = 0 it becomes
                         // 1e-6·0 + 0 = 0, and the error test would divide by it. The tolerances
                         // alone are legal; it is this Y that makes them unusable.
                         p.tolerances(1e-6, 0.0);
                         p.y = {0.0};
                     },
                     1.0, " DASSL--  SOME ELEMENT OF WT IS .LE. 0.0\n"},
        IllegalInput{"tout_too_close", [](Integration& p) { p.t = 1.0; }, std::nextafter(1.0, 2.0),
                     " DASSL-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION\n"
                     "      In above,  R1 =   .1000000000000E+01   R2 =   .1000000000000E+01\n"},
        IllegalInput{"first_step_of_wrong_sign",
                     [](Integration& p) {
                         // INFO(8) = 1 makes RWORK(3) the first step. Its sign gives the direction
                         // of integration, so with -0.1 the target 1 lies behind T = 0.
                         p.info[7] = 1;
                         p.rwork[2] = -0.1;
                     },
                     1.0,
                     " DASSL--  TOUT (=R1) BEHIND T (=R2)\n"
                     "      In above,  R1 =   .1000000000000E+01   R2 =   .0000000000000E+00\n"},
        IllegalInput{"first_step_zero",
                     [](Integration& p) {
                         p.info[7] = 1;
                         p.rwork[2] = 0.0;
                     },
                     1.0, " DASSL--  INFO(8)=1 AND H0=0.0\n"},
        IllegalInput{"tstop_behind_t",
                     [](Integration& p) {
                         // INFO(4) = 1 makes RWORK(1) the stop time. For a forward run from 0 to 1
                         // it must lie at or beyond the target: -1 is already behind T, and 0.5 in
                         // the next row is ahead of T but short of TOUT.
                         p.info[3] = 1;
                         p.rwork[0] = -1.0;
                     },
                     1.0,
                     " DASSL--  INFO(4)=1 AND TSTOP (=R1) BEHIND T (=R2)\n"
                     "      In above,  R1 =  -.1000000000000E+01   R2 =   .0000000000000E+00\n"},
        IllegalInput{"tstop_behind_tout",
                     [](Integration& p) {
                         p.info[3] = 1;
                         p.rwork[0] = 0.5;
                     },
                     1.0,
                     " DASSL--  INFO(4) = 1 AND TSTOP (=R1) BEHIND TOUT (=R2)\n"
                     "      In above,  R1 =   .5000000000000E+00   R2 =   .1000000000000E+01\n"}),
    [](const testing::TestParamInfo<IllegalInput>& info) { return std::string(info.param.name); });

TEST(IllegalInput, VectorTolerancesNeedOnePositiveEntryAnywhere)
{
    Integration p = two_decays_problem();
    p.info[1] = 1;
    p.rtol = {0.0, 0.0};
    p.atol = {0.0, 0.0};
    EXPECT_EQ(printed_by([&] { p.call(1.0); }), " DASSL--  ALL ELEMENTS OF RTOL AND ATOL ARE ZERO\n");

    // Answers the error of the previous call, which left INFO(1) at -1; 0 starts the problem anew,
    // so the tolerances are examined again as on a first call.
    p.info[0] = 0;
    p.rtol = {0.0, 1e-6};  // RTOL(2) alone makes WT(1) = 0, which is refused
    EXPECT_EQ(printed_by([&] { p.call(1.0); }), " DASSL--  SOME ELEMENT OF WT IS .LE. 0.0\n");

    p.info[0] = 0;
    // Now both weights are positive through different terms: the first is 0·1 + 1e-6 from ATOL,
    // the second 1e-6·1 + 0 from RTOL. One zero entry in either vector therefore does no harm.
    p.atol = {1e-6, 0.0};
    EXPECT_EQ(printed_by([&] { EXPECT_EQ(p.integrate_to(1.0), 3); }), "");
}

// Starts the method cannot take: a target or first step that is not a
// finite number, or a first step so small (T and TOUT near the smallest
// doubles) that the minimum step underflows and 1/H overflows. Each is
// refused before any step instead of stepping for ever.
TEST(IllegalInput, StartsThatNoStepCanMakeAreRefused)
{
    // Comparisons with a NaN are false, so a range check written as "refuse if less than" lets it
    // through. These rows hold the driver to refusing such a start all the same.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The spacing of doubles just above 1. The tiny starts place TOUT about 1000 such relative
    // units from T, far enough apart relative to T. Yet for 1e-300 the distance is only 2.2e-313,
    // whose reciprocal exceeds the largest double, about 1.8e308.
    const double u = std::ldexp(1.0, -52);
    const std::string first_step_zero = " DASSL--  INFO(8)=1 AND H0=0.0\n";
    // The flag message_12 tells which of two messages is expected: true for an unusable H0 given
    // by the caller, false where the distance to TOUT or TSTOP leaves no usable first step.
    struct Case {
        const char* name;
        double t, tout;
        std::function<void(Integration&)> change;
        bool message_12;
    };
    const Case cases[] = {
        {"tout_nan", 0.0, nan, [](Integration&) {}, false},
        {"tout_infinite", 0.0, inf, [](Integration&) {}, false},
        {"tout_minus_infinite", 0.0, -inf, [](Integration&) {}, false},
        {"t_infinite", -inf, 0.0, [](Integration&) {}, false},
        {"tiny_normal_start", 1e-300, 1e-300 + 1000 * u * 1e-300, [](Integration&) {}, false},
        {"subnormal_start", 1e-309, 1e-309 + 1000 * u * 1e-309, [](Integration&) {}, false},
        {"negative_subnormal_start", -1e-310, -1e-310 + 1000 * u * 1e-310, [](Integration&) {}, false},
        {"smallest_double", 0.0, 5e-324, [](Integration&) {}, false},
        {"tstop_at_t",  // the first step is cut to TSTOP − T = 0
         0.0, 1.0,
         [](Integration& p) {
             // TSTOP = T is not reported as a stop time behind T or behind TOUT; it ends in the
             // message about a target too close.
             p.info[3] = 1;
             p.rwork[0] = 0.0;
         },
         false},
        {"h0_nan", 0.0, 1.0,
         [nan](Integration& p) {
             p.info[7] = 1;
             p.rwork[2] = nan;
         },
         true},
        {"h0_infinite", 0.0, 1.0,
         [inf](Integration& p) {
             p.info[7] = 1;
             p.rwork[2] = inf;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Integration p = decay_problem();
        p.t = c.t;
        c.change(p);
        const std::string printed = printed_by([&] { p.call(c.tout); });
        EXPECT_EQ(printed, c.message_12 ? first_step_zero
                                        : " DASSL-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION\n" +
                                              values_line(2, c.tout, c.t));
        EXPECT_EQ(p.idid, -33);
        EXPECT_EQ(p.info[0], -1);
        EXPECT_EQ(p.t, c.t);
        // No step was counted, which shows that the refusal came before the step loop and not from
        // a step that failed.
        EXPECT_EQ(p.steps(), 0);
    }
}

TEST(IllegalInput, ContinuationChecksTheNewTarget)
{
    // The run is brought to T = 1 first, so that the checks of a continuation call are met instead
    // of those of a first call. A refusal resets INFO(1) to -1, hence the 1 before every further
    // call.
    Integration p = decay_problem();
    ASSERT_EQ(p.integrate_to(1.0), 3);
    p.info[0] = 1;
    EXPECT_EQ(printed_by([&] { p.call(1.0); }),
              " DASSL--  TOUT (=R1) IS EQUAL TO T (=R2)\n"
              "      In above,  R1 =   .1000000000000E+01   R2 =   .1000000000000E+01\n");
    EXPECT_EQ(p.idid, -33);

    p.info[0] = 1;
    EXPECT_EQ(printed_by([&] { p.call(0.5); }),
              " DASSL--  TOUT (=R1) BEHIND T (=R2)\n"
              "      In above,  R1 =   .5000000000000E+00   R2 =   .1000000000000E+01\n");
    EXPECT_EQ(p.idid, -33);

    // A NaN target lies on no side of T.
    p.info[0] = 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(printed_by([&] { p.call(nan); }), " DASSL--  TOUT (=R1) BEHIND T (=R2)\n" + values_line(2, nan, 1.0));
    EXPECT_EQ(p.idid, -33);

    // The target 2 is ahead of T = 1 and legal by itself; it is refused because it lies beyond the
    // stop time 1.5.
    p.info[0] = 1;
    p.info[3] = 1;
    p.rwork[0] = 1.5;
    EXPECT_EQ(printed_by([&] { p.call(2.0); }),
              " DASSL--  INFO(4) = 1 AND TSTOP (=R1) BEHIND TOUT (=R2)\n"
              "      In above,  R1 =   .1500000000000E+01   R2 =   .2000000000000E+01\n");

    // Nothing was changed: the problem still continues normally.
    p.info[0] = 1;
    // The stop time must be switched off again, or the same target 2 would be refused once more.
    p.info[3] = 0;
    EXPECT_EQ(printed_by([&] { EXPECT_EQ(p.integrate_to(2.0), 3); }), "");
    EXPECT_NEAR(p.y[0], std::exp(-2.0), 1e-5);
}

// INFO(1) is deliberately left at -1 after the first refusal. The driver then looks no further at
// the input and reports the IDID it finds, -33. The work arrays are compared entry by entry, and
// the second round shows that the complaint itself changes nothing either.
TEST(UnansweredError, RepeatsTheComplaintAndChangesNothing)
{
    Integration p = decay_problem();
    printed_by([&] { p.call(0.0); });
    ASSERT_EQ(p.idid, -33);
    std::vector<double> rwork = p.rwork;
    std::vector<long_int> iwork = p.iwork;
    for (int repeat = 0; repeat < 2; ++repeat) {
        EXPECT_EQ(printed_by([&] { p.call(0.0); }),
                  " DASSL--  THE LAST STEP TERMINATED WITH A NEGATIVE\n"
                  " DASSL--  VALUE (=I1) OF IDID AND NO APPROPRIATE\n"
                  "      In above message,  I1 =       -33\n"
                  " DASSL--  ACTION WAS TAKEN. RUN TERMINATED\n");
        EXPECT_EQ(p.idid, -33);
        EXPECT_EQ(p.info[0], -1);
        EXPECT_EQ(p.rwork, rwork);
        EXPECT_EQ(p.iwork, iwork);
    }
}

TEST(StepOptions, FirstStepMaximumStepAndIgnoredEntries)
{
    Integration p = decay_problem();
    p.tolerances(1e-4, 1e-4);  // loose enough for H0 to pass the error test
    p.info[2] = 1;
    p.info[6] = 1;
    p.rwork[1] = 0.01;  // HMAX
    p.info[7] = 1;
    p.rwork[2] = 0.004;  // H0
    // INFO(12) to INFO(15) receive a value that the checked entries would be refused for; the run
    // must go on as if they were 0.
    for (long_int entry = 11; entry < 15; ++entry) p.info[entry] = 7;
    long_int steps = 0;
    // INFO(3) = 1 returns after a step with code 1, so the loop body sees the steps one at a time.
    // Setting INFO(1) = 1 continues the run; the loop ends at the first other code.
    while (p.call(1.0) == 1) {
        if (steps++ == 0) {
            EXPECT_EQ(p.rwork[28], 0.004);  // the step taken
        }
        EXPECT_LE(std::fabs(p.rwork[28]), 0.01);
        p.info[0] = 1;
    }
    EXPECT_EQ(p.idid, 3);
    // Covering a length of 1 with steps of at most 0.01 takes at least 100 of them, and the last
    // returns 3 instead of 1, which leaves no fewer than 99 passes.
    EXPECT_GE(steps, 99);
    EXPECT_NEAR(p.y[0], std::exp(-1.0), 1e-3);
}

TEST(StepBudget, StopsAfter500StepsAndContinues)
{
    Integration p = decay_problem();
    p.info[6] = 1;
    p.rwork[1] = 1e-3;  // HMAX forces 1000 steps per time unit
    // A single call, not integrate_to, because the return after 500 steps is what is being tested.
    // With steps of at most 1e-3 it ends no later than T = 0.5, far from the target 10.
    std::string printed = printed_by([&] { p.call(10.0); });
    ASSERT_EQ(p.idid, -1);
    EXPECT_EQ(p.steps(), 500);
    EXPECT_EQ(p.t, p.tn());
    EXPECT_LE(p.t, 500 * 1e-3 + 1e-12);
    EXPECT_GT(p.t, 0.4);
    EXPECT_EQ(p.info[0], -1);
    EXPECT_EQ(printed, " DASSL--  AT CURRENT T (=R1)  500 STEPS\n" + values_line(1, p.t) +
                           " DASSL--  TAKEN ON THIS CALL BEFORE REACHING TOUT\n");

    // Answering the error with INFO(1) = 1 grants another 500 steps. The step count runs on to
    // 1000, so the budget applies to a call and not to the whole problem.
    p.info[0] = 1;
    printed_by([&] { p.call(10.0); });
    EXPECT_EQ(p.idid, -1);
    EXPECT_EQ(p.steps(), 1000);
    EXPECT_NEAR(p.y[0], std::exp(-p.t), 1e-6);

    // After 1000 steps T is at most 1, and the short way to 1.2 fits into one budget, so a single
    // call returns 3.
    p.info[0] = 1;
    EXPECT_EQ(p.call(1.2), 3);
    EXPECT_NEAR(p.y[0], std::exp(-1.2), 1e-6);
}

TEST(ToleranceRaise, RaisesBothTolerancesByOneFactorAndContinues)
{
    Integration p = decay_problem();
    p.tolerances(1e-20, 1e-30);
    std::string printed = printed_by([&] { p.call(1.0); });
    ASSERT_EQ(p.idid, -2);
    EXPECT_EQ(printed, " DASSL--  AT T (=R1) TOO MUCH ACCURACY REQUESTED\n" + values_line(1, 0.0) +
                           " DASSL--  FOR PRECISION OF MACHINE. RTOL AND ATOL\n"
                           " DASSL--  WERE INCREASED TO APPROPRIATE VALUES\n");
    // The factor is measured, not prescribed: the test asks that it be above 1 and that ATOL grew
    // by the same one, which keeps the ratio of the two tolerances the caller chose.
    double factor = p.rtol[0] / 1e-20;
    EXPECT_GT(factor, 1.0);
    EXPECT_DOUBLE_EQ(p.atol[0] / 1e-30, factor);
    EXPECT_EQ(p.t, 0.0);

    // Continued before any step was taken: the method starts afresh.
    p.info[0] = 1;
    EXPECT_EQ(printed_by([&] { EXPECT_EQ(p.integrate_to(1.0), 3); }), "");
    EXPECT_NEAR(p.y[0], std::exp(-1.0), 1e-12);
}

// The accuracy test is left out only while every relative tolerance is far
// above the machine precision: the least of them counts, per component and
// on every call, also when the caller lowers one between calls.
TEST(ToleranceRaise, TheLeastRelativeToleranceOfEveryCallDecides)
{
    struct Case {
        const char* name;
        std::vector<double> first_rtol, later_rtol;  // later: before a continuation call
    };
    const Case cases[] = {
        {"second component tiny from the start", {1e-6, 1e-20}, {}},
        {"first component tiny from the start", {1e-20, 1e-6}, {}},
        {"second component lowered on continuation", {1e-6, 1e-6}, {1e-6, 1e-20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Integration p = two_decays_problem();
        p.info[1] = 1;
        p.rtol = c.first_rtol;
        // Both solution components are of order 1, so an ATOL of 1e-30 adds practically nothing to
        // the weights and RTOL alone decides.
        p.atol = {1e-30, 1e-30};
        if (!c.later_rtol.empty()) {
            ASSERT_EQ(printed_by([&] { EXPECT_EQ(p.call(0.5), 3); }), "");
            p.rtol = c.later_rtol;
            p.info[0] = 1;
        }
        // Taken after a possible lowering, since the factor must be measured against the values
        // this call was given. Both entries must grow by it, the harmless 1e-6 as well as the
        // 1e-20.
        const std::vector<double> before = p.rtol;
        const std::string printed = printed_by([&] { p.call(1.0); });
        ASSERT_EQ(p.idid, -2);
        EXPECT_NE(printed.find("TOO MUCH ACCURACY REQUESTED"), std::string::npos);
        const double factor = p.rtol[0] / before[0];
        EXPECT_GT(factor, 1.0);
        EXPECT_DOUBLE_EQ(p.rtol[1] / before[1], factor);
    }
}

TEST(IntermediateOutput, ReturnsAfterEveryStepUntilToutIsPassed)
{
    Integration p = decay_problem();
    p.tolerances(1e-8, 1e-8);
    p.info[2] = 1;
    long_int steps = 0;
    // The bound on the calls keeps the test from hanging if the driver were to return code 1
    // without advancing.
    for (int calls = 0; calls < 10000; ++calls) {
        if (p.call(1.0) != 1) break;
        EXPECT_EQ(p.steps(), ++steps);
        EXPECT_EQ(p.t, p.tn());
        EXPECT_LT(p.t, 1.0);
        p.info[0] = 1;
    }
    EXPECT_EQ(p.idid, 3);
    EXPECT_EQ(p.t, 1.0);
    // The call that returned 3 took one more step, which carried TN to or past 1. T and Y are then
    // given at TOUT itself, while TN may lie beyond it.
    EXPECT_EQ(p.steps(), steps + 1);
    EXPECT_GE(p.tn(), 1.0);
    EXPECT_NEAR(p.y[0], std::exp(-1.0), 1e-7);
}

TEST(StopTime, NoStepPassesTstop)
{
    // TSTOP and TOUT coincide at 1, with and without a return after every step. The driver may
    // report the end as 2 or as 3, so both codes are accepted, but TN must not exceed 1.
    for (long_int intermediate : {0, 1}) {
        Integration p = decay_problem();
        p.info[2] = intermediate;
        p.info[3] = 1;
        p.rwork[0] = 1.0;
        for (int calls = 0; calls < 10000; ++calls) {
            p.call(1.0);
            EXPECT_LE(p.tn(), 1.0);
            if (p.idid != 1) break;
            p.info[0] = 1;
        }
        EXPECT_TRUE(p.idid == 2 || p.idid == 3) << p.idid;
        EXPECT_EQ(p.t, 1.0);
        EXPECT_NEAR(p.tn(), 1.0, 1e-12);
        EXPECT_NEAR(p.y[0], std::exp(-1.0), 1e-5);
    }
}

TEST(StopTime, ToutBeforeTstopMayBePassedButTstopNot)
{
    Integration p = decay_problem();
    p.info[3] = 1;
    p.rwork[0] = 0.8;
    ASSERT_EQ(p.call(0.5), 3);
    EXPECT_EQ(p.t, 0.5);
    // The internal time may run past TOUT = 0.5, because the solution there can be interpolated,
    // but not past TSTOP = 0.8, beyond which the equations need not be valid.
    EXPECT_LE(p.tn(), 0.8);
    p.info[0] = 1;
    // If integrate_to returns 3, the first comparison fails and the second reads the same code
    // from idid, so either way of arriving counts.
    EXPECT_TRUE(p.integrate_to(0.8) == 2 || p.idid == 3);
    EXPECT_EQ(p.t, 0.8);
    EXPECT_LE(p.tn(), 0.8);
}

// Semi-explicit DAE y1' = −y1, 0 = y2 − y1².
int semi_explicit(double*, double* y, double* yprime, double* delta, long_int* ires, double* rpar, long_int*)
{
    delta[0] = yprime[0] + y[0];
    delta[1] = y[1] - y[0] * y[0];
    // With a parameter present, its value becomes IRES, the channel by which a residual reports
    // failure. start_up_residual passes a null pointer here because its own parameter is a mode
    // number and must not be taken for IRES.
    if (rpar) *ires = static_cast<long_int>(*rpar);
    return 0;
}

TEST(StartUp, ComputesConsistentDerivativesFirst)
{
    Integration p(2, semi_explicit);
    p.y = {1.0, 1.0};
    // Y is consistent (1 = 1²) but these derivatives are not: at the start the equations demand -1
    // and -2. INFO(11) = 1 asks the driver to compute them before the first step.
    p.yprime = {0.0, 0.0};
    p.tolerances(1e-8, 1e-8);
    p.info[10] = 1;
    ASSERT_EQ(p.integrate_to(1.0), 3);
    EXPECT_NEAR(p.y[0], std::exp(-1.0), 1e-7);
    EXPECT_NEAR(p.y[1], std::exp(-2.0), 1e-7);
    EXPECT_NEAR(p.yprime[0], -std::exp(-1.0), 1e-5);
    EXPECT_NEAR(p.yprime[1], -2.0 * std::exp(-2.0), 1e-5);
}

// A run of a residual that asks for a stop or a smaller step beyond t = 0.5.
long_int failing_code = 0;

// IRES = -1 asks for a retry with a smaller step, -2 for an immediate stop. Up to t = 0.5 the
// problem is plain decay, so the failure strikes a run that already has a history.
int fails_late(double* t, double* y, double* yprime, double* delta, long_int* ires, double*, long_int*)
{
    delta[0] = yprime[0] + y[0];
    if (*t > 0.5) *ires = failing_code;
    return 0;
}

TEST(StepFailures, ResidualFailuresEndTheRunWithTheirMessages)
{
    struct Case {
        long_int ires, idid;
        const char* first;
        const char* rest;
    };
    const Case cases[] = {
        {-1, -10, " DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE\n",
         " DASSL--  CORRECTOR COULD NOT CONVERGE BECAUSE\n DASSL--  IRES WAS EQUAL TO MINUS ONE\n"},
        {-2, -11, " DASSL--  AT T (=R1) AND STEPSIZE H (=R2)\n", " DASSL--  IRES WAS EQUAL TO MINUS TWO\n"},
    };
    for (const Case& c : cases) {
        failing_code = c.ires;
        Integration p(1, fails_late);
        p.y = {1.0};
        p.yprime = {-1.0};
        std::string printed = printed_by([&] { p.integrate_to(1.0); });
        EXPECT_EQ(p.idid, c.idid);
        EXPECT_EQ(p.info[0], -1);
        // No step that evaluates the residual beyond 0.5 can be completed, so the last accepted
        // time stays at or before it. T, the printed values and Y must all belong to that accepted
        // point, not to the failed attempt.
        EXPECT_LE(p.t, 0.5);
        EXPECT_EQ(p.t, p.tn());
        EXPECT_EQ(printed, c.first + values_line(2, p.t, p.next_step()) + c.rest);
        // Y holds the solution at TN.
        EXPECT_NEAR(p.y[0], std::exp(-p.t), 1e-5);
    }
}

TEST(StepFailures, StopRequestAtOnceWithoutRetry)
{
    failing_code = -2;
    Integration p(1, fails_late);
    p.y = {1.0};
    p.yprime = {-1.0};
    p.info[2] = 1;
    double h = 0.0;
    while (p.call(1.0) == 1) {
        // Remembers the step size planned for the coming call. When that call fails, H must still
        // equal it, since the IRES = -1 retries would have shrunk it.
        h = p.next_step();
        p.info[0] = 1;
    }
    printed_by([] {});
    ASSERT_EQ(p.idid, -11);
    EXPECT_EQ(p.next_step(), h);  // H was not reduced
}

long_int start_up_calls = 0;

// Mode in RPAR: 0 the semi-explicit DAE, 1 a zero residual (singular
// matrix), −1 or −2 that IRES on every call.
int start_up_residual(double* t, double* y, double* yprime, double* delta, long_int* ires, double* rpar,
                      long_int* ipar)
{
    ++start_up_calls;
    semi_explicit(t, y, yprime, delta, ires, nullptr, ipar);
    // A residual that is zero for every Y and Y' gives difference quotients of zero, hence a zero
    // iteration matrix that cannot be factorised.
    if (*rpar == 1.0) delta[0] = delta[1] = 0.0;
    if (*rpar < 0.0) *ires = static_cast<long_int>(*rpar);
    return 0;
}

// Y2 = 0.3 violates 0 = y2 - y1², so the start-up has real work to do. RPAR keeps the address of
// the caller's variable, which must therefore outlive the returned problem.
Integration start_up_problem(double* mode)
{
    Integration p(2, start_up_residual);
    p.y = {1.0, 0.3};
    p.info[10] = 1;
    p.rpar = mode;
    start_up_calls = 0;
    return p;
}

TEST(StartUp, StopRequestReturnsMinus12WithTheInitialStep)
{
    double mode = -2.0;
    Integration p = start_up_problem(&mode);
    std::string printed = printed_by([&] { p.call(1.0); });
    EXPECT_EQ(p.idid, -12);
    EXPECT_EQ(p.info[0], -1);
    // One evaluation is enough: a stop request during start-up is obeyed without a second attempt,
    // and Y is handed back as it came.
    EXPECT_EQ(start_up_calls, 1);
    EXPECT_EQ(p.t, 0.0);
    EXPECT_EQ(p.next_step(), 0.001);  // HO = 0.001·|TOUT − T|
    EXPECT_EQ(printed, " DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE\n" + values_line(2, 0.0, 0.001) +
                           " DASSL--  INITIAL YPRIME COULD NOT BE COMPUTED\n");
    EXPECT_EQ(p.y, (std::vector<double>{1.0, 0.3}));
}

TEST(StartUp, ResidualFailureAfterASingularStartIsNotReadAsSingular)
{
    // A singular matrix gives up after three quartered attempts ...
    double mode = 1.0;
    Integration singular = start_up_problem(&mode);
    printed_by([&] { singular.call(1.0); });
    ASSERT_EQ(singular.idid, -12);
    // The step starts at 0.001 and is quartered after each of three attempts: 0.001 / 4³ = 0.001 /
    // 64.
    EXPECT_EQ(singular.next_step(), 0.001 / 64.0);

    // ... a residual that fails before any factorisation retries ten times.
    mode = -1.0;
    // The order of the two runs matters. Were a singular result remembered from the first one,
    // this run would give up after three attempts; instead it makes ten, and the step ends at
    // 0.001 / 4¹⁰ = 0.001 / 1048576.
    Integration failing = start_up_problem(&mode);
    printed_by([&] { failing.call(1.0); });
    EXPECT_EQ(failing.idid, -12);
    EXPECT_EQ(start_up_calls, 10);
    EXPECT_EQ(failing.next_step(), 0.001 / 1048576.0);
}

int zero_residual(double*, double*, double*, double* delta, long_int*, double*, long_int*)
{
    delta[0] = 0.0;
    return 0;
}

// The same limit of three as in the start-up, now in the step loop and with code -8: three
// matrices are formed, and the step is quartered after each.
TEST(StepFailures, SingularMatrixAfterThreeQuarteredSteps)
{
    Integration p(1, zero_residual);
    p.y = {1.0};
    std::string printed = printed_by([&] { p.call(1.0); });
    ASSERT_EQ(p.idid, -8);
    EXPECT_EQ(p.next_step(), 0.001 / 64.0);
    EXPECT_EQ(p.t, 0.0);
    EXPECT_EQ(p.matrix_evaluations(), 3);
    EXPECT_EQ(printed, " DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE\n" + values_line(2, 0.0, 0.001 / 64.0) +
                           " DASSL--  ITERATION MATRIX IS SINGULAR\n");
}

// The negated iteration matrix of y' = −y: Newton moves away from the root.
int wrong_jacobian(double*, double*, double*, double* pd, double* cj, double*, long_int*)
{
    // The true matrix is dG/dy + CJ·dG/dy' = 1 + CJ. With the sign reversed, a correction is as
    // large as it should be but points the wrong way, so in this linear problem an iteration
    // doubles the residual instead of removing it.
    pd[0] = -(1.0 + *cj);
    return 0;
}

TEST(StepFailures, DivergingCorrectorAfterTenFailures)
{
    Integration p = decay_problem();
    // With y = 1 and y' = 0 the residual starts at 1, huge against the absolute tolerance of
    // 1e-12.
    p.yprime = {0.0};  // inconsistent, so that the first correction is large
    p.tolerances(0.0, 1e-12);
    p.info[4] = 1;
    p.jac = wrong_jacobian;
    std::string printed = printed_by([&] { p.call(1.0); });
    ASSERT_EQ(p.idid, -7);
    // Ten convergence failures, each quartering the step: 4¹⁰ = 1048576. NCFN below confirms the
    // same count.
    EXPECT_EQ(p.next_step(), 0.001 / 1048576.0);
    EXPECT_EQ(p.iwork[14], 10);  // NCFN
    EXPECT_EQ(printed, " DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE\n" + values_line(2, 0.0, p.next_step()) +
                           " DASSL--  CORRECTOR FAILED TO CONVERGE REPEATEDLY\n"
                           " DASSL--  OR WITH ABS(H)=HMIN\n");
}

// y' = 0 before t = 0.5 and 1e20 after: no step can cross the jump.
int jump(double* t, double*, double* yprime, double* delta, long_int*, double*, long_int*)
{
    // Even a step of 1e-15 across the jump would add 1e-15·1e20 = 1e5 to y, so shrinking the step
    // cannot satisfy the error test.
    delta[0] = yprime[0] - (*t >= 0.5 ? 1e20 : 0.0);
    return 0;
}

TEST(StepFailures, ErrorTestFailingAtTheMinimumStep)
{
    Integration p(1, jump);
    p.y = {1.0};
    std::string printed = printed_by([&] { p.integrate_to(1.0); });
    ASSERT_EQ(p.idid, -6);
    EXPECT_EQ(p.iwork[6], 1);  // order 1 after the third error-test failure
    EXPECT_LT(p.t, 0.5);
    // The failed attempts creep up on the jump: accepted steps end just before 0.5, until the step
    // is as small as the driver permits.
    EXPECT_NEAR(p.t, 0.5, 1e-10);
    EXPECT_EQ(printed, " DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE\n" + values_line(2, p.t, p.next_step()) +
                           " DASSL--  ERROR TEST FAILED REPEATEDLY OR WITH ABS(H)=HMIN\n");
}

int two_decays(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = yprime[0] + y[0];
    delta[1] = yprime[1] + 2.0 * y[1];
    return 0;
}

TEST(StepFailures, WeightThatBecomesZeroAfterATolerancesChange)
{
    Integration p(2, two_decays);
    p.y = {1.0, 1.0};
    p.yprime = {-1.0, -2.0};
    p.info[1] = 1;
    p.rtol = {1e-6, 1e-6};
    p.atol = {1e-6, 1e-6};
    ASSERT_EQ(p.integrate_to(0.5), 3);
    // The weight of the first component becomes 0·|y1| + 0 = 0 in the middle of a run. This ends
    // with -3 and its own message, unlike the -33 of a zero weight on a first call.
    p.rtol[0] = p.atol[0] = 0.0;
    p.info[0] = 1;
    std::string printed = printed_by([&] { p.call(1.0); });
    ASSERT_EQ(p.idid, -3);
    EXPECT_EQ(p.t, p.tn());
    EXPECT_EQ(printed, " DASSL--  AT T (=R1) SOME ELEMENT OF WT\n" + values_line(1, p.t) +
                           " DASSL--  HAS BECOME .LE. 0.0\n");

    // The work arrays still describe the last step.
    p.rtol[0] = p.atol[0] = 1e-6;
    p.info[0] = 1;
    EXPECT_EQ(p.integrate_to(1.0), 3);
    EXPECT_NEAR(p.y[1], std::exp(-2.0), 1e-5);
}

// Targets near 0: (TN − TOUT)·H underflows to 0 there, which must not pass
// for "TOUT reached". Every return lies at or behind TN, and the returned
// times go forward.
TEST(TinyTargets, ReachedOnlyOnceTheStepsHavePassedThem)
{
    // With a target of 1e-300 and steps even smaller, the product of two such numbers lies far
    // below the smallest double, 5e-324, and becomes 0. A test for "not behind" by the sign of
    // that product would then succeed before any step was taken.
    for (const long_int intermediate : {0, 1}) {
        SCOPED_TRACE(intermediate);
        Integration p = decay_problem();
        p.info[2] = intermediate;
        double last = p.t;
        for (const double tout : {1e-300, 2e-300, 1e-299}) {
            EXPECT_EQ(printed_by([&] { EXPECT_EQ(p.integrate_to(tout), 3); }), "");
            EXPECT_EQ(p.t, tout);
            EXPECT_GE(p.tn(), p.t);
            EXPECT_GT(p.t, last);
            last = p.t;
            p.info[0] = 1;
        }
        // exp(-1e-299) differs from 1 by far less than a double can resolve, so equality is exact
        // here.
        EXPECT_EQ(p.y[0], 1.0);
    }
}

// A residual that turns NaN beyond t = 0.5: no step with a NaN correction or
// error is accepted; the run ends with a failure code, its messages, and the
// last finite solution.
int nan_late(double* t, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    // IRES stays untouched, so the solver gets no hint of the failure except the NaN itself. A
    // test such as "error > limit means reject" would be false for it and accept the step.
    delta[0] = *t > 0.5 ? std::numeric_limits<double>::quiet_NaN() : yprime[0] + y[0];
    return 0;
}

TEST(StepFailures, NaNResidualIsNeverAccepted)
{
    Integration p(1, nan_late);
    p.y = {1.0};
    p.yprime = {-1.0};
    const std::string printed = printed_by([&] { p.integrate_to(1.0); });
    // The NaN counts as a corrector that does not converge: the step shrinks until the driver
    // gives up with -7, and Y and Y' are still those of the last accepted time.
    EXPECT_EQ(p.idid, -7);
    EXPECT_EQ(p.info[0], -1);
    EXPECT_LE(p.t, 0.5);
    EXPECT_EQ(p.t, p.tn());
    EXPECT_EQ(printed, " DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE\n" + values_line(2, p.t, p.next_step()) +
                           " DASSL--  CORRECTOR FAILED TO CONVERGE REPEATEDLY\n DASSL--  OR WITH ABS(H)=HMIN\n");
    EXPECT_NEAR(p.y[0], std::exp(-p.t), 1e-5);
    EXPECT_NEAR(p.yprime[0], -std::exp(-p.t), 1e-3);
}

// The simulation loop's use: one state, eight root functions, the lengths it
// computes, all options 0 but INFO(1) and INFO(3).
int eight_roots(long_int*, double*, double* y, long_int* ng, double* gout, double*, long_int*)
{
    // The roots lie where exp(-t) falls through 0.9, 0.8 and so on down to 0.2, at t = -ln(0.9 -
    // 0.1·i): about 0.105 for the first and 1.609 for the last.
    for (long_int i = 0; i < *ng; ++i) gout[i] = y[0] - (0.9 - 0.1 * i);
    return 0;
}

TEST(SimulationLoopUse, LengthsOfTheLoopAreAccepted)
{
    for (long_int intermediate : {0, 1}) {
        long_int nx = 1, ng = 8;
        Integration p(nx, decay, ng, eight_roots);
        // For one state and eight roots this gives 10 + 24 + 52 = 86 entries, two more than the 60
        // + 3·8 = 84 required. IWORK gets 21, exactly what is needed.
        p.rwork.assign((nx + 9) * nx + 3 * ng + 52, 0.0);
        p.iwork.assign(nx + 20, 0);
        // The driver learns the lengths from LRW and LIW, not from the vectors, so both must
        // follow when the vectors are resized.
        p.lrw = static_cast<long_int>(p.rwork.size());
        p.liw = static_cast<long_int>(p.iwork.size());
        p.y = {1.0};
        p.yprime = {-1.0};
        p.tolerances(1e-10, 1e-10);
        p.info[2] = intermediate;
        std::vector<double> roots;
        double tout = 0.0;
        std::string printed = printed_by([&] {
            // Targets 0.001 apart; in intermediate mode a root beyond the
            // target may be returned, so the next target lies past T.
            while (p.t < 5.0 && p.idid >= 0) {
                while (tout <= p.t) tout = std::min(5.0, tout + 0.001);
                p.call(tout);
                if (p.idid == 4) roots.push_back(p.t);
                if (p.idid > 0) p.info[0] = 1;
            }
        });
        EXPECT_EQ(printed, "");
        EXPECT_EQ(p.idid, 3);
        // All eight crossings happen before t = 5, where exp(-t) is already below 0.01. The exact
        // count also catches a root reported twice after the continuation from it.
        ASSERT_EQ(roots.size(), 8u);
        for (std::size_t i = 0; i < roots.size(); ++i)
            EXPECT_NEAR(roots[i], -std::log(0.9 - 0.1 * i), 1e-8) << i;
    }
}

}  // namespace
