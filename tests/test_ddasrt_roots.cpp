// Root finding of DDASRT: crossings inside a step, the earliest of several,
// zeros at the start and right after a root, TOUT inside the last step, and
// the Illinois search itself.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ddassl_routines.h"
#include "fortran_io.h"
#include "test_ddasrt_support.h"

namespace {

// y' = 1 from y(0) = 0, so y = t and the roots of g are known exactly.
int ramp(double*, double*, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = yprime[0] - 1.0;
    return 0;
}

std::vector<double> crossings;  // g_i = y − crossings[i]
long_int g_calls = 0;

int crossing_functions(long_int*, double*, double* y, long_int* ng, double* gout, double*, long_int*)
{
    ++g_calls;
    for (long_int i = 0; i < *ng; ++i) gout[i] = y[0] - crossings[i];
    return 0;
}

Integration ramp_problem(std::vector<double> roots)
{
    crossings = roots;
    g_calls = 0;
    Integration p(1, ramp, static_cast<long_int>(roots.size()), crossing_functions);
    p.tolerances(1e-8, 1e-8);
    p.yprime = {1.0};
    return p;
}

// HMING of the last root check: 100·UROUND·(|TN| + |PSI(1)|).
double root_resolution(const Integration& p)
{
    return 100.0 * dlamch_("P", 1) * (std::fabs(p.tn()) + std::fabs(p.rwork[28]));
}

TEST(Roots, LinearCrossingIsFoundWithItsNewSign)
{
    Integration p = ramp_problem({0.37});
    ASSERT_EQ(p.integrate_to(1.0), 4);
    EXPECT_GE(p.t, 0.37);
    EXPECT_LE(p.t - 0.37, root_resolution(p));
    EXPECT_GE(p.y[0] - 0.37, 0.0);
    EXPECT_EQ(p.jroot, std::vector<long_int>{1});
    EXPECT_NEAR(p.yprime[0], 1.0, 1e-10);
    EXPECT_EQ(p.root_function_evaluations(), g_calls);
    EXPECT_GE(p.tn(), p.t);  // the integrator may be ahead of the root

    // The run goes on past the root to TOUT.
    p.info[0] = 1;
    EXPECT_EQ(p.call(1.0), 3);
    EXPECT_EQ(p.jroot, std::vector<long_int>{0});
    EXPECT_NEAR(p.y[0], 1.0, 1e-10);
}

// Functions crossing one after another, as many as nine of them: every root
// return marks its own function and clears every other mark, which the
// caller scribbles over before each call.
TEST(Roots, EachReturnMarksOnlyItsFunctionWhateverTheirNumber)
{
    for (long_int ng = 1; ng <= 9; ++ng) {
        std::vector<double> roots;
        for (long_int i = 0; i < ng; ++i) roots.push_back(0.1 * static_cast<double>(ng - i));  // last one first
        Integration p = ramp_problem(roots);
        for (long_int crossed = ng; crossed >= 1; --crossed) {
            p.jroot.assign(static_cast<std::size_t>(ng), -1);
            ASSERT_EQ(p.integrate_to(1.0), 4) << ng << " " << crossed;
            EXPECT_NEAR(p.t, roots[static_cast<std::size_t>(crossed - 1)], root_resolution(p)) << ng;
            for (long_int i = 1; i <= ng; ++i)
                EXPECT_EQ(p.jroot[static_cast<std::size_t>(i - 1)], i == crossed ? 1 : 0) << ng << " " << crossed;
            p.info[0] = 1;
        }
        p.jroot.assign(static_cast<std::size_t>(ng), -1);
        EXPECT_EQ(p.integrate_to(1.0), 3) << ng;
        EXPECT_EQ(p.jroot, std::vector<long_int>(static_cast<std::size_t>(ng), 0)) << ng;
    }
}

TEST(Roots, TwoCrossingsInOneStepReturnTheEarlier)
{
    for (const std::vector<double>& roots : {std::vector<double>{0.6, 0.4}, std::vector<double>{0.4, 0.6}}) {
        Integration p = ramp_problem(roots);
        ASSERT_EQ(p.integrate_to(1.0), 4);
        EXPECT_NEAR(p.t, 0.4, root_resolution(p));
        std::vector<long_int> expected{roots[0] == 0.4 ? 1 : 0, roots[1] == 0.4 ? 1 : 0};
        EXPECT_EQ(p.jroot, expected);

        p.info[0] = 1;
        ASSERT_EQ(p.call(1.0), 4);
        EXPECT_NEAR(p.t, 0.6, root_resolution(p));
        EXPECT_EQ(p.jroot, (std::vector<long_int>{expected[1], expected[0]}));
    }
}

TEST(Roots, CrossingsInTheSameStepAreBothMarkedWhenBothChangeSign)
{
    // Both cross within HMING of each other: the final bracket contains both.
    Integration p = ramp_problem({0.5, 0.5});
    ASSERT_EQ(p.integrate_to(1.0), 4);
    EXPECT_EQ(p.jroot, (std::vector<long_int>{1, 1}));
}

long_int zero_g_calls = 0;

int always_zero(long_int*, double*, double*, long_int* ng, double* gout, double*, long_int*)
{
    ++zero_g_calls;
    for (long_int i = 0; i < *ng; ++i) gout[i] = 0.0;
    return 0;
}

TEST(Roots, FunctionStayingZeroAtTheStartIsIllegalInput)
{
    Integration p(1, ramp, 1, always_zero);
    p.yprime = {1.0};
    zero_g_calls = 0;
    std::string printed = printed_by([&] { p.call(1.0); });
    EXPECT_EQ(printed,
              " DASSL--  ONE OR MORE COMPONENTS OF G HAS A ROOT\n"
              "          TOO NEAR TO THE INITIAL POINT\n");
    EXPECT_EQ(p.idid, -33);
    EXPECT_EQ(p.info[0], -1);
    EXPECT_EQ(zero_g_calls, 2);
    EXPECT_EQ(p.t, 0.0);
}

TEST(Roots, ZeroOnlyAtTheStartIsSteppedOver)
{
    Integration p = ramp_problem({0.0});
    EXPECT_EQ(p.integrate_to(1.0), 3);
    EXPECT_EQ(p.jroot, std::vector<long_int>{0});
    EXPECT_EQ(p.t, 1.0);
}

TEST(Roots, TouchingZeroWithoutSignChangeIsNotReported)
{
    crossings = {0.5};
    Integration p(1, ramp, 1, [](long_int*, double*, double* y, long_int*, double* gout, double*, long_int*) {
        gout[0] = (y[0] - 0.5) * (y[0] - 0.5) + 1e-9;
        return 0;
    });
    p.yprime = {1.0};
    p.tolerances(1e-8, 1e-8);
    EXPECT_EQ(p.integrate_to(1.0), 3);
}

// −1 before y = 0.5, exactly 0 from there on: a zero without sign change.
int step_to_zero(long_int*, double*, double* y, long_int*, double* gout, double*, long_int*)
{
    gout[0] = y[0] < 0.5 ? -1.0 : 0.0;
    return 0;
}

TEST(Roots, ExactZeroAtTheEndOfTheSearchIntervalIsARoot)
{
    Integration p(1, ramp, 1, step_to_zero);
    p.yprime = {1.0};
    p.tolerances(1e-8, 1e-8);
    ASSERT_EQ(p.integrate_to(1.0), 4);
    EXPECT_GE(p.t, 0.5);
    EXPECT_EQ(p.jroot, std::vector<long_int>{1});
    // Reported at the right end of the interval examined: TN, or TOUT.
    EXPECT_TRUE(p.t == p.tn() || p.t == 1.0);
}

TEST(Roots, ContinuationAfterARootWhereGStaysZeroReportsTheNextRootAtOnce)
{
    Integration p(1, ramp, 1, step_to_zero);
    p.yprime = {1.0};
    p.tolerances(1e-8, 1e-8);
    ASSERT_EQ(p.integrate_to(1.0), 4);
    double root = p.t;
    long_int steps = p.steps();
    double hming = root_resolution(p);

    p.info[0] = 1;
    ASSERT_EQ(p.call(1.0), 4);
    EXPECT_EQ(p.t, root + hming);
    EXPECT_EQ(p.steps(), steps);
    EXPECT_EQ(p.jroot, std::vector<long_int>{1});
}

TEST(Roots, OnlyTheIntervalUpToToutIsExaminedInNormalMode)
{
    Integration p = ramp_problem({0.302});
    ASSERT_EQ(p.call(0.3), 3);
    ASSERT_GT(p.tn(), 0.302);  // the last step passed the crossing
    EXPECT_EQ(p.t, 0.3);
    EXPECT_EQ(p.jroot, std::vector<long_int>{0});

    p.info[0] = 1;
    ASSERT_EQ(p.call(1.0), 4);
    EXPECT_NEAR(p.t, 0.302, root_resolution(p));
    EXPECT_EQ(p.jroot, std::vector<long_int>{1});
}

TEST(Roots, IntermediateOutputModeSearchesWholeSteps)
{
    Integration p = ramp_problem({0.302});
    p.info[2] = 1;
    long_int idid = 0;
    for (int calls = 0; calls < 1000 && (idid = p.call(0.3)) == 1; ++calls) p.info[0] = 1;
    // The crossing lies beyond TOUT but inside the step that passed it.
    ASSERT_EQ(idid, 4);
    EXPECT_NEAR(p.t, 0.302, root_resolution(p));
}

TEST(Roots, NoRootFunctionsLeaveJrootAlone)
{
    Integration p(1, ramp);
    p.yprime = {1.0};
    p.tolerances(1e-8, 1e-8);
    EXPECT_EQ(p.integrate_to(1.0), 3);
    EXPECT_EQ(p.jroot, std::vector<long_int>{-7});
    EXPECT_EQ(p.root_function_evaluations(), 0);
}

// The Illinois search on its own: g(x) = x³ − 0.001 on [0, 1] is convex, so
// the secant keeps replacing the left end and the weight must grow.
TEST(RootSearch, IllinoisWeightDoublesWhileTheSameEndMoves)
{
    auto g = [](double x) { return x * x * x - 0.001; };
    long_int ng = 1, jflag = 0, imax = 0, last = 0;
    std::vector<long_int> jroot(1, -1);
    double hmin = 1e-12, x0 = 0.0, x1 = 1.0, x = 0.0, alpha = 0.0, x2 = 0.0;
    double g0 = g(x0), g1 = g(x1), gx = 0.0;

    std::vector<long_int> ends;      // LAST after each trial point
    std::vector<double> weights;     // ALPHA used for it
    for (int evaluations = 0; evaluations < 200; ++evaluations) {
        DROOTS(&ng, &hmin, &jflag, &x0, &x1, &g0, &g1, &gx, &x, jroot.data(), &imax, &last, &alpha, &x2);
        if (jflag != 1) break;
        ends.push_back(last);
        weights.push_back(alpha);
        EXPECT_EQ(x, x2);
        EXPECT_GE(x, x0);
        EXPECT_LE(x, x1);
        gx = g(x);
    }
    ASSERT_EQ(jflag, 2);
    EXPECT_EQ(jroot, std::vector<long_int>{1});
    EXPECT_GE(x, 0.1);
    EXPECT_LE(x - 0.1, hmin);
    EXPECT_GE(gx, 0.0);

    ASSERT_GE(weights.size(), 3u);
    EXPECT_EQ(weights[0], 1.0);
    bool doubled = false;
    for (std::size_t k = 1; k < weights.size(); ++k) {
        if (ends[k] != ends[k - 1]) EXPECT_EQ(weights[k], 1.0) << k;
        else if (ends[k] == 1) EXPECT_EQ(weights[k], 0.5 * weights[k - 1]) << k;
        else EXPECT_EQ(weights[k], 2.0 * weights[k - 1]) << k;
        doubled = doubled || weights[k] > 1.0;
    }
    EXPECT_TRUE(doubled);
    EXPECT_LT(weights.size(), 30u);
}

TEST(RootSearch, ReportsZeroAtTheRightEndOrNothing)
{
    struct Case {
        double g0, g1;
        long_int jflag, jroot;
    };
    const Case cases[] = {
        {1.0, 0.0, 3, 1},    // zero at X1 without sign change
        {1.0, 2.0, 4, 0},    // nothing
        {-1.0, -0.0, 3, 1},  // −0.0 is an exact zero
        {0.0, 2.0, 4, 0},    // zero at X0 with the positive sign of SIGN
    };
    for (const Case& c : cases) {
        long_int ng = 1, jflag = 0, imax = 0, last = 0, jroot = -1;
        double hmin = 1e-12, x0 = 0.0, x1 = 1.0, x = -5.0, alpha = 0.0, x2 = 0.0, g0 = c.g0, g1 = c.g1, gx = 0.0;
        DROOTS(&ng, &hmin, &jflag, &x0, &x1, &g0, &g1, &gx, &x, &jroot, &imax, &last, &alpha, &x2);
        EXPECT_EQ(jflag, c.jflag) << c.g0 << " " << c.g1;
        EXPECT_EQ(x, 1.0);
        EXPECT_EQ(gx, c.g1);
        if (c.jflag == 3) {
            EXPECT_EQ(jroot, c.jroot);
        }
    }
}

// A function whose values are subnormal: the secant step (X1 − X0)·G1
// underflows, so the trial point stays at X1 and no pass moves the bracket.
// The search must end anyway, with the right end as the root. The pass count
// is bounded here so that a search that never ends fails instead of hanging.
TEST(RootSearch, EndsWhenThePassesStopMovingTheBracket)
{
    const double tiny = 5e-324;
    const auto g = [tiny](double t) { return t < 0.25 ? -tiny : tiny; };
    long_int ng = 1, jflag = 0, imax = 0, last = 0, jroot = 0;
    double hmin = 1e-300, x0 = 1e-310, x1 = 1.0, x = 0.0, alpha = 0.0, x2 = 0.0;
    double g0 = g(x0), g1 = g(x1), gx = 0.0;
    int passes = 0;
    for (; passes < 100000; ++passes) {
        DROOTS(&ng, &hmin, &jflag, &x0, &x1, &g0, &g1, &gx, &x, &jroot, &imax, &last, &alpha, &x2);
        if (jflag != 1) break;
        gx = g(x);
    }
    EXPECT_EQ(jflag, 2);
    EXPECT_LT(passes, 1000);
    EXPECT_EQ(jroot, 1);
    EXPECT_EQ(x, x1);
    EXPECT_GE(x, 0.25);
}

// The start of a search looks at every function, whatever their number and
// wherever the one that changes sits among them: a zero at X1 (jflag 3), a
// sign change as SIGN sees it (asks for a trial point, IMAX on it), or none
// of them (jflag 4), with the others keeping their signs, negative ones too.
// A NaN takes the sign of negative values but has no secant root: nothing.
TEST(RootSearch, StartSeesAChangeAtEveryPositionAmongTheFunctions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Change {
        double g0, g1;
        long_int jflag;  // 1: a sign change to search, 3: a zero at X1, 4: nothing
    };
    const Change changes[] = {{1.0, -1.0, 1}, {-2.0, 3.0, 1},  {-0.0, -1.0, 1}, {1.0, 0.0, 3},
                              {-1.0, -0.0, 3}, {-1.0, 0.0, 3}, {nan, 0.0, 3},   {1.0, nan, 4}};
    for (long_int ng = 1; ng <= 9; ++ng) {
        for (long_int at = 0; at <= ng; ++at) {  // at 0: no function changes
            for (const Change& c : changes) {
                std::vector<double> g0(ng), g1(ng), gx(ng, 0.0);
                for (long_int i = 0; i < ng; ++i) g0[i] = g1[i] = i % 3 == 1 ? -1.0 - i : 1.0 + i;
                if (at > 0) {
                    g0[at - 1] = c.g0;
                    g1[at - 1] = c.g1;
                }
                long_int jflag = 0, imax = -1, last = 0;
                std::vector<long_int> jroot(ng, -1);
                double hmin = 1e-12, x0 = 0.0, x1 = 1.0, x = 0.0, alpha = 0.0, x2 = 0.0;
                DROOTS(&ng, &hmin, &jflag, &x0, &x1, g0.data(), g1.data(), gx.data(), &x, jroot.data(), &imax, &last,
                       &alpha, &x2);
                const std::string where = "ng " + std::to_string(ng) + " at " + std::to_string(at) + " g0 " +
                                          std::to_string(c.g0) + " g1 " + std::to_string(c.g1);
                if (at == 0) {
                    EXPECT_EQ(jflag, 4) << where;
                    EXPECT_EQ(imax, 0) << where;
                    break;
                }
                EXPECT_EQ(jflag, c.jflag) << where;
                if (c.jflag == 1) {
                    EXPECT_EQ(imax, at) << where;
                } else if (c.jflag == 3) {
                    EXPECT_EQ(imax, 0) << where;
                    for (long_int i = 1; i <= ng; ++i) EXPECT_EQ(jroot[i - 1], i == at ? 1 : 0) << where << " i " << i;
                }
            }
        }
    }
}

// The search compares signs without calling SIGN; on every kind of value it
// must decide as SIGN(1.0, x) does, -0.0 and NaN of either sign included.
TEST(RootSearch, SignTestAgreesWithFortranSignOnEveryKindOfValue)
{
    using limits = std::numeric_limits<double>;
    const double values[] = {0.0, -0.0, 1.0, -1.0, limits::denorm_min(), -limits::denorm_min(), limits::min(),
                             -limits::min(), limits::max(), -limits::max(), limits::infinity(),
                             -limits::infinity(), limits::quiet_NaN(), -limits::quiet_NaN()};
    for (double v : values)
        EXPECT_EQ(fortran_sign_is_negative(v), fortran_sign(1.0, v) < 0.0)
            << v << (std::signbit(v) ? " with the sign bit set" : "");
}

}  // namespace

namespace {
// Whether DROOTS marks function 1 in JROOT at the end of a search that
// function 2 drives, with G0(1) = a before and G1(1) = b after it: the mark
// is the search's own sign test of the pair (or b being zero).
long_int marked_at_the_end(double a, double b)
{
    long_int ng = 2, jflag = 0, imax = 0, last = 0;
    std::vector<long_int> jroot(2, -1);
    double hmin = 10.0, x0 = 0.0, x1 = 1.0, x = 0.0, alpha = 0.0, x2 = 0.0;
    std::vector<double> g0{a, -1.0}, g1{a, 1.0}, gx(2, 0.0);
    DROOTS(&ng, &hmin, &jflag, &x0, &x1, g0.data(), g1.data(), gx.data(), &x, jroot.data(), &imax, &last, &alpha,
           &x2);
    EXPECT_EQ(jflag, 1);
    gx = {b, 1.0};
    DROOTS(&ng, &hmin, &jflag, &x0, &x1, g0.data(), g1.data(), gx.data(), &x, jroot.data(), &imax, &last, &alpha,
           &x2);
    EXPECT_EQ(jflag, 2);
    EXPECT_EQ(jroot[1], 1);
    return jroot[0];
}
}  // namespace

// The sign test on pairs: SIGN(1.0, x) is +1 for x >= 0 and -1 otherwise, so
// -0.0 has the sign of +0.0 and of positive values, NaN of either sign that
// of negative values. Every expected mark is also derived from libf2c's SIGN.
TEST(RootSearch, SignChangesOfPairsAreThoseOfFortranSign)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), tiny = std::numeric_limits<double>::denorm_min();
    struct Pair {
        double a, b;
        long_int marked;
    };
    const Pair pairs[] = {
        {0.0, -0.0, 1},   {-0.0, 0.0, 1},   // b zero: marked as a zero
        {-0.0, 1.0, 0},   {0.0, 1.0, 0},    {-0.0, tiny, 0},  // -0.0 is not negative
        {-0.0, -1.0, 1},  {0.0, -tiny, 1},  {-1.0, -0.0, 1},  // ... but -1 is
        {1.0, -1.0, 1},   {-1.0, 1.0, 1},   {1.0, 2.0, 0},    {-1.0, -2.0, 0},
        {nan, 1.0, 1},    {nan, -1.0, 0},   {-nan, -1.0, 0},  {-nan, 0.5, 1},
        {1.0, nan, 1},    {-1.0, nan, 0},   {-0.0, nan, 1},   {0.0, -nan, 1},
        {nan, -0.0, 1},   {nan, nan, 0},
    };
    for (const Pair& p : pairs) {
        const bool by_sign = p.b == 0.0 || fortran_sign(1.0, p.a) != fortran_sign(1.0, p.b);
        EXPECT_EQ(p.marked, by_sign ? 1 : 0) << "table row " << p.a << ", " << p.b;
        EXPECT_EQ(marked_at_the_end(p.a, p.b), p.marked)
            << p.a << (std::signbit(p.a) ? " (sign bit)" : "") << ", " << p.b << (std::signbit(p.b) ? " (sign bit)" : "");
    }
}
