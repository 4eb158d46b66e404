// The integrator's helpers and its step: error weights, the weighted norm,
// interpolation, the consistent-derivative start-up, and the order and step
// size choices of the BDF step as the driver exposes them after each step.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ddassl_routines.h"
#include "fortran_io.h"
#include "test_ddasrt_support.h"

namespace {

TEST(Weights, ScalarOrPerComponentTolerances)
{
    long_int neq = 3, scalar = 0, vector = 1;
    std::vector<double> v{2.0, -4.0, 0.0}, wt(3);
    double rtol = 0.5, atol = 0.25;
    DDAWTS(&neq, &scalar, &rtol, &atol, v.data(), wt.data());
    EXPECT_EQ(wt, (std::vector<double>{1.25, 2.25, 0.25}));

    std::vector<double> rtols{0.0, 0.0, 0.0}, atols{1e-3, 2e-3, 3e-3};
    DDAWTS(&neq, &vector, rtols.data(), atols.data(), v.data(), wt.data());
    EXPECT_EQ(wt, atols);  // zero relative tolerance: the absolute one alone

    rtols = {1.0, 0.5, 2.0};
    DDAWTS(&neq, &vector, rtols.data(), atols.data(), v.data(), wt.data());
    EXPECT_EQ(wt, (std::vector<double>{2.001, 2.002, 0.003}));
}

TEST(WeightedNorm, RootMeanSquareOfTheWeightedVector)
{
    struct Case {
        std::vector<double> v, wt;
        double norm;
    };
    const double huge = 1e300;
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}, 0.0},
        {{-3.0}, {0.5}, 6.0},
        {{3.0, -4.0}, {1.0, 1.0}, std::sqrt(12.5)},
        {{huge, huge, huge, huge}, {1.0, 1.0, 1.0, 1.0}, huge},  // squares would overflow
        {{1e-300, 1e-300}, {1e10, 1e10}, 1e-310},                // and underflow
    };
    for (const Case& c : cases) {
        long_int neq = static_cast<long_int>(c.v.size());
        std::vector<double> v = c.v, wt = c.wt;
        double norm = DDANRM(&neq, v.data(), wt.data());
        EXPECT_TRUE(std::isfinite(norm));
        EXPECT_NEAR(norm, c.norm, 1e-14 * c.norm) << c.v[0];
    }
}

// A NaN anywhere makes the norm NaN, so that every test on it fails.
TEST(WeightedNorm, NaNInTheVectorGivesNaN)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> vectors[] = {{nan}, {nan, nan, nan}, {1.0, nan}, {nan, 1e300}, {0.0, nan, 0.0}};
    for (std::vector<double> v : vectors) {
        long_int neq = static_cast<long_int>(v.size());
        std::vector<double> wt(v.size(), 1.0);
        EXPECT_TRUE(std::isnan(DDANRM(&neq, v.data(), wt.data()))) << v.size();
    }
}

// One component is taken without the scaling; it must give the bits the
// general path gives for the same ratio twice (whose root mean square is that
// ratio), on every kind of ratio. A NaN ratio is left to the general path, so
// that both give the same there too, whatever that path makes of it.
TEST(WeightedNorm, OneComponentGivesTheBitsOfTheGeneralPath)
{
    using limits = std::numeric_limits<double>;
    const double ratios[] = {0.0, -0.0, 1.0, -3.0, 0.1, 1.0 / 3.0, limits::denorm_min(), -limits::min(),
                             limits::max(), -limits::max(), limits::infinity(), -limits::infinity(),
                             limits::quiet_NaN(), -limits::quiet_NaN()};
    for (double r : ratios) {
        for (double w : {1.0, 0.7, 1e-300, 1e300}) {
            long_int one = 1, two = 2;
            std::vector<double> v{r * w, r * w}, wt{w, w};
            const double single = DDANRM(&one, v.data(), wt.data());
            const double general = DDANRM(&two, v.data(), wt.data());
            if (std::isnan(general)) {
                EXPECT_TRUE(std::isnan(single)) << r << " " << w;
            } else {
                EXPECT_EQ(single, general) << r << " " << w;
                EXPECT_EQ(std::signbit(single), std::signbit(general)) << r << " " << w;
            }
        }
    }
}

// The Newton rate (DELNRM/OLDNRM)**(1/M) skips the power for M = 1; what it
// gives must be what the library's power gives, bit for bit, on every kind of
// value (a NaN with the sign bit set comes back without it from the library),
// and M > 1 must still be the library's power.
TEST(ConvergenceRate, FirstIterationGivesTheBitsOfTheLibraryPower)
{
    using limits = std::numeric_limits<double>;
    auto bits = [](double v) {
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    std::vector<double> values{0.0, -0.0, 1.0, -1.0, 0.9, 0.1, 1.0 / 3.0, -2.5, 1e-300, 1e300,
                               limits::denorm_min(), -limits::denorm_min(), 3 * limits::denorm_min(),
                               limits::min() / 3, limits::min(), -limits::min(), limits::max(), -limits::max(),
                               limits::epsilon(), 1.0 + limits::epsilon(), limits::infinity(), -limits::infinity(),
                               limits::quiet_NaN(), -limits::quiet_NaN()};
    // Every binade, subnormal to overflow, at a few mantissas of each sign.
    for (int e = limits::min_exponent - limits::digits; e <= limits::max_exponent; ++e)
        for (double mantissa : {0.5, 0.7071067811865476, 0.9999999999999999})
            for (double sign : {1.0, -1.0}) values.push_back(sign * std::ldexp(mantissa, e));
    // The exponent is read at run time, so that the compiler cannot fold
    // pow(v, 1.0) into v.
    volatile double one = 1.0;
    for (double v : values) {
        const std::uint64_t shortcut = bits(fortran_power_of_reciprocal(v, 1, 1.0));
        EXPECT_EQ(shortcut, bits(std::pow(v, one))) << v << (std::signbit(v) ? " with the sign bit set" : "");
        EXPECT_EQ(shortcut, bits(fortran_power(v, one))) << v << (std::signbit(v) ? " with the sign bit set" : "");
    }
    for (long_int m : {2, 3})
        for (double v : {0.25, 0.5, 0.81, 1e-300, limits::denorm_min()})
            EXPECT_EQ(bits(fortran_power_of_reciprocal(v, m, 1.0 / m)), bits(fortran_power(v, 1.0 / m)))
                << v << " " << m;
}

// The step size choice tells from a alone where r = a**(-1/(k + 1)) lies:
// wherever it decides, the library's power must lie on that side (values
// swept across both ends, the nearest doubles to them and the whole range of
// the error estimate), and it must decide away from the ends.
TEST(StepSizeRatio, SideToldWithoutThePowerAgreesWithTheLibrary)
{
    using limits = std::numeric_limits<double>;
    for (long_int k = 1; k <= 5; ++k) {
        const double exponent = -1.0 / (k + 1);
        const double two_end = std::ldexp(1.0, -(k + 1));
        std::vector<double> values{0.0, -0.0, -1.0, 1e-300, 1e-4, 1.0, 1e300, limits::infinity(), limits::quiet_NaN()};
        for (double end : {two_end, 1.0}) {
            for (double relative = 1e-6; relative > 1e-17; relative /= 1.7) {
                values.push_back(end * (1.0 + relative));
                values.push_back(end * (1.0 - relative));
            }
            double above = end, below = end;
            for (int n = 0; n < 4; ++n) {
                above = std::nextafter(above, 2.0);
                below = std::nextafter(below, 0.0);
                values.push_back(above);
                values.push_back(below);
            }
        }
        for (double v = 1e-4; v < 4.0; v *= 1.001) values.push_back(v);  // 2·EST + 0.0001 from 0 on
        for (double v : values) {
            const PowerSide side = reciprocal_power_side(v, k);
            const double r = fortran_power(v, exponent);
            if (side == PowerSide::above_two) {
                EXPECT_GE(r, 2.0) << v << " at k " << k;
            }
            if (side == PowerSide::between_one_and_two) {
                EXPECT_GT(r, 1.0) << v << " at k " << k;
                EXPECT_LT(r, 2.0) << v << " at k " << k;
            }
        }
        EXPECT_EQ(reciprocal_power_side(two_end / 2, k), PowerSide::above_two) << k;
        EXPECT_EQ(reciprocal_power_side(std::sqrt(two_end), k), PowerSide::between_one_and_two) << k;
        EXPECT_EQ(reciprocal_power_side(two_end, k), PowerSide::undecided) << k;
        EXPECT_EQ(reciprocal_power_side(1.0, k), PowerSide::undecided) << k;
        EXPECT_EQ(reciprocal_power_side(2.0, k), PowerSide::undecided) << k;  // r below 1: its value is used
    }
    // Orders beyond the tabled ones always compute the power.
    for (long_int k : {0, 6, -1}) EXPECT_EQ(reciprocal_power_side(0.01, k), PowerSide::undecided) << k;
}

TEST(Interpolation, AtTheCurrentPointWithOrderOne)
{
    long_int neq = 2, kold = 1;
    std::vector<double> phi{1.0, 2.0, 0.3, -0.6, 99.0, 99.0};  // columns of 2
    std::vector<double> psi{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    std::vector<double> yout(2), ypout(2);
    double x = 1.5, xout = 1.5;
    DDATRP(&x, &xout, yout.data(), ypout.data(), &neq, &kold, phi.data(), psi.data());
    EXPECT_EQ(yout, (std::vector<double>{1.0, 2.0}));
    EXPECT_DOUBLE_EQ(ypout[0], 3.0);
    EXPECT_DOUBLE_EQ(ypout[1], -6.0);
}

TEST(Interpolation, ReproducesAQuadraticFromItsDifferences)
{
    // y = t² on the mesh 1, 0.9, 0.7: PHI(·, j) = PSI(1)···PSI(j − 1) times
    // the divided difference over the last j mesh points.
    long_int neq = 1, kold = 2;
    std::vector<double> psi{0.1, 0.3, 0.0, 0.0, 0.0, 0.0};
    std::vector<double> phi{1.0, 0.1 * 1.9, 0.1 * 0.3 * 1.0};
    double x = 1.0;
    for (double xout : {1.0, 0.95, 0.8, 1.05}) {
        double y = 0.0, yp = 0.0;
        DDATRP(&x, &xout, &y, &yp, &neq, &kold, phi.data(), psi.data());
        EXPECT_NEAR(y, xout * xout, 1e-15) << xout;
        EXPECT_NEAR(yp, 2.0 * xout, 1e-14) << xout;
    }
}

// Start-up on y1' = −y1, 0 = y2 − y1² from consistent Y and YPRIME = 0.
long_int start_up_calls = 0;
long_int start_up_ires = 0;

int semi_explicit(double*, double* y, double* yprime, double* delta, long_int* ires, double*, long_int*)
{
    ++start_up_calls;
    delta[0] = yprime[0] + y[0];
    delta[1] = y[1] - y[0] * y[0];
    *ires = start_up_ires;
    return 0;
}

struct StartUp {
    long_int neq = 2, idid = 0, nonneg = 0, ntemp = 5, iwt = 0;
    double x = 0.25, h = 1e-3, hmin = 1e-12, uround = dlamch_("P", 1);
    double rtol = 1e-2, atol = 1e-2;
    std::vector<double> y{1.0, 1.0}, yprime{0.0, 0.0}, wt{0.0, 0.0}, phi = std::vector<double>(12),
                                                            delta = std::vector<double>(2), e = std::vector<double>(2),
                                                            wm = std::vector<double>(4);
    std::vector<long_int> iwm = std::vector<long_int>(22, 0);

    long_int run()
    {
        iwm[3] = 2;  // dense by differences
        DDAWTS(&neq, &iwt, &rtol, &atol, y.data(), wt.data());
        start_up_calls = 0;
        DDAINI(&x, y.data(), yprime.data(), &neq, semi_explicit, nullptr, &h, wt.data(), &idid, nullptr, nullptr,
               phi.data(), delta.data(), e.data(), wm.data(), iwm.data(), &hmin, &uround, &nonneg, &ntemp);
        return idid;
    }
};

TEST(ConsistentStart, FirstAttemptKeepsTheInitialStep)
{
    start_up_ires = 0;
    StartUp s;
    ASSERT_EQ(s.run(), 1);
    EXPECT_EQ(s.h, 1e-3);
    EXPECT_EQ(s.x, 0.25 + s.h);
    // Y and YPRIME satisfy the residual at the new point as far as the
    // damped Newton iteration resolves it: H·F within the error weights.
    EXPECT_LE(s.h * std::fabs(s.yprime[0] + s.y[0]), s.wt[0]);
    EXPECT_LE(std::fabs(s.y[1] - s.y[0] * s.y[0]), s.wt[1]);
    EXPECT_NEAR(s.yprime[0], -1.0, 0.1);
    EXPECT_GT(s.iwm[12], 0);  // NJE
    EXPECT_EQ(s.iwm[11], start_up_calls - 2 * s.iwm[12]);  // NRE leaves out the differences
}

TEST(ConsistentStart, TightToleranceShrinksTheStep)
{
    start_up_ires = 0;
    StartUp s;
    s.rtol = s.atol = 1e-9;
    ASSERT_EQ(s.run(), 1);
    EXPECT_LT(s.h, 1e-3);
    EXPECT_EQ(s.x, 0.25 + s.h);
    EXPECT_LE(s.h * std::fabs(s.yprime[0] + s.y[0]), s.wt[0]);
    EXPECT_NEAR(s.yprime[0], -1.0, 0.1);
}

TEST(ConsistentStart, GivesUpWhenTheResidualKeepsFailing)
{
    struct Case {
        double hmin;
        long_int attempts;
    };
    // Ten quartered attempts, or fewer when |H| drops below HMIN.
    const Case cases[] = {{1e-12, 10}, {1e-3 / 64.0, 4}, {2e-3, 1}};
    start_up_ires = -1;
    for (const Case& c : cases) {
        StartUp s;
        s.hmin = c.hmin;
        EXPECT_EQ(s.run(), -12);
        EXPECT_EQ(start_up_calls, c.attempts) << c.hmin;
        EXPECT_EQ(s.x, 0.25);
        EXPECT_EQ(s.y, (std::vector<double>{1.0, 1.0}));
        EXPECT_EQ(s.yprime, (std::vector<double>{0.0, 0.0}));
    }
    start_up_ires = 0;
}

int robertson(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = -0.04 * y[0] + 1.0e4 * y[1] * y[2] - yprime[0];
    delta[1] = 0.04 * y[0] - 1.0e4 * y[1] * y[2] - 3.0e7 * y[1] * y[1] - yprime[1];
    delta[2] = (y[0] - 1.0) + y[1] + y[2];
    return 0;
}

// y' = 1e12 from y = 1e8 (large enough for the differenced matrix to see
// its perturbation) with a weight of 1e-20: the error test fails at every
// step size that moves X.
int steep(double*, double*, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = yprime[0] - 1e12;
    return 0;
}

// One step called directly, with the minimum step the caller chooses.
struct DirectStep {
    long_int neq = 1, jstart = 0, idid = 0, iphase = 0, jcalc = 0, k = 0, kold = 0, ns = 0, nonneg = 0, ntemp = 2;
    double x = 1.0, h = 0.1, hmin = 0.0, uround = dlamch_("P", 1);
    double cj = 0.0, cjold = 0.0, hold = 0.0, s = 0.0;
    std::vector<double> y{1e8}, yprime{0.0}, wt{1e-20}, phi = std::vector<double>(6), delta = std::vector<double>(1),
                                                     e = std::vector<double>(1), wm = std::vector<double>(1),
                                                     alpha = std::vector<double>(6), beta = alpha, gamma = alpha,
                                                     psi = alpha, sigma = alpha;
    std::vector<long_int> iwm = std::vector<long_int>(22, 0);

    long_int run()
    {
        iwm[2] = 5;  // MAXORD
        iwm[3] = 2;  // dense by differences
        phi[0] = y[0];
        phi[1] = h * yprime[0];
        DDASTP(&x, y.data(), yprime.data(), &neq, steep, nullptr, &h, wt.data(), &jstart, &idid, nullptr, nullptr,
               phi.data(), delta.data(), e.data(), wm.data(), iwm.data(), alpha.data(), beta.data(), gamma.data(),
               psi.data(), sigma.data(), &cj, &cjold, &hold, &s, &hmin, &uround, &iphase, &jcalc, &k, &kold, &ns,
               &nonneg, &ntemp);
        return idid;
    }
};

// Every failed attempt shrinks the step; once it is below HMIN, or no longer
// moves X (HMIN underflows to 0 near the smallest doubles), the step gives up
// instead of retrying for ever.
TEST(BdfStep, RepeatedErrorTestFailuresGiveUpWhenTheStepNoLongerMovesX)
{
    for (const double hmin : {0.0, 1e-12}) {
        DirectStep step;
        step.hmin = hmin;
        EXPECT_EQ(step.run(), -6) << hmin;
        EXPECT_EQ(step.x, 1.0);
        EXPECT_TRUE(std::fabs(step.h) < hmin || step.x + step.h == step.x) << hmin;
        if (hmin > 0.0) {
            EXPECT_GE(std::fabs(step.h), hmin / 4);  // the first step below HMIN ends it
        }
        // The solution at X is handed back.
        EXPECT_EQ(step.y[0], 1e8);
    }
}

// What the driver's work arrays show after one step.
struct StepRecord {
    double h_used, h_next, cj;
    long_int order_used, order_next, iphase, nje;
};

std::vector<StepRecord> record_steps(Integration& p, double tout)
{
    std::vector<StepRecord> steps;
    p.info[2] = 1;
    while (p.call(tout) == 1) {
        steps.push_back({p.rwork[28], p.rwork[2], p.rwork[4], p.iwork[7], p.iwork[6], p.iwork[5], p.iwork[12]});
        p.info[0] = 1;
    }
    return steps;
}

Integration robertson_problem(long_int maxord)
{
    Integration p(3, robertson);
    p.y = {1.0, 0.0, 0.0};
    p.yprime = {-0.04, 0.04, 0.0};
    p.tolerances(1e-6, 1e-10);
    if (maxord != 5) {
        p.info[8] = 1;
        p.iwork[2] = maxord;
    }
    return p;
}

TEST(BdfStep, FirstStepsRaiseTheOrderAndDoubleTheStep)
{
    Integration p = robertson_problem(5);
    std::vector<StepRecord> steps = record_steps(p, 40.0);
    ASSERT_GT(steps.size(), 10u);
    EXPECT_EQ(steps[0].order_used, 1);
    EXPECT_EQ(steps[0].nje, 1);  // a fresh matrix on the first step
    EXPECT_DOUBLE_EQ(steps[0].cj, 1.0 / steps[0].h_used);

    // Initial phase: order + 1 and twice the step after every success.
    std::size_t k = 0;
    for (; k < steps.size() && steps[k].iphase == 0; ++k) {
        EXPECT_EQ(steps[k].order_next, steps[k].order_used + 1) << k;
        EXPECT_EQ(steps[k].h_next, 2.0 * steps[k].h_used) << k;
        if (k > 0) {
            EXPECT_EQ(steps[k].order_used, steps[k - 1].order_next) << k;
        }
    }
    EXPECT_GT(k, 0u);
    ASSERT_LT(k, steps.size());

    // Afterwards the next step is doubled, kept, or cut to 0.5 .. 0.9 of it.
    bool doubled = false, kept = false, cut = false;
    for (std::size_t j = k; j < steps.size(); ++j) {
        EXPECT_EQ(steps[j].iphase, 1) << j;
        double ratio = steps[j].h_next / steps[j].h_used;
        bool allowed = ratio == 2.0 || ratio == 1.0 || (ratio >= 0.5 - 1e-15 && ratio <= 0.9 + 1e-15);
        EXPECT_TRUE(allowed) << j << " ratio " << ratio;
        doubled = doubled || ratio == 2.0;
        kept = kept || ratio == 1.0;
        cut = cut || ratio < 1.0;
        EXPECT_LE(std::abs(steps[j].order_next - steps[j].order_used), 1) << j;
    }
    EXPECT_TRUE(doubled);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(cut);
    // The matrix is reused over many steps.
    EXPECT_LT(steps.back().nje, static_cast<long_int>(steps.size()) / 2);
}

TEST(BdfStep, OrderStaysWithinTheMaximum)
{
    for (long_int maxord : {1, 2, 3, 5}) {
        Integration p = robertson_problem(maxord);
        // Work arrays for this order: PHI has MAXORD + 1 columns.
        p.rwork.assign(50 + (maxord + 4) * 3 + 9, 0.0);
        p.lrw = static_cast<long_int>(p.rwork.size());
        std::vector<StepRecord> steps = record_steps(p, 40.0);
        ASSERT_EQ(p.idid, 3) << maxord;
        long_int highest = 0;
        for (const StepRecord& s : steps) {
            EXPECT_LE(s.order_next, maxord);
            highest = std::max(highest, s.order_used);
        }
        EXPECT_EQ(highest, maxord);
        EXPECT_NEAR(p.y[0], 0.7158270687194049, 1e-4) << maxord;
    }
}

}  // namespace
