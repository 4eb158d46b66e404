// Tests of the routines NEWUOB calls when an interpolation point moves:
// UPDATE against the inverse of the new interpolation system and against
// the updating formula, its sign bookkeeping and its zero denominator;
// BIGLAG and BIGDEN for the length of their steps, the values they make
// large and the vectors BIGDEN returns with its step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "newuoa_routines.h"
#include "test_newuoa_support.h"

namespace {

using newuoa_test::make_system;
using newuoa_test::random_points;
using newuoa_test::represented_omega;
using newuoa_test::Sequence;
using newuoa_test::Square;
using newuoa_test::System;

double largest_magnitude(const std::vector<double>& v)
{
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

double norm(const std::vector<double>& v)
{
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

std::vector<double> plus(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> c(a);
    for (size_t i = 0; i < c.size(); ++i) c[i] += b[i];
    return c;
}

std::vector<double> row(const System& s, int k)
{
    std::vector<double> x;
    for (int i = 1; i <= s.n; ++i) x.push_back(s.point(k, i));
    return x;
}

void expect_matrices_near(const Square& actual, const Square& expected, double tolerance)
{
    ASSERT_EQ(actual.order, expected.order);
    const double scale = std::max(1.0, largest_magnitude(expected.v));
    for (size_t i = 0; i < actual.v.size(); ++i) EXPECT_NEAR(actual.v[i], expected.v[i], tolerance * scale) << i;
}

void expect_vectors_near(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    const double scale = std::max(1.0, largest_magnitude(expected));
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance * scale) << i;
}

Square leading_block(const System& s)
{
    Square omega(s.npt);
    for (int i = 1; i <= s.npt; ++i) {
        for (int j = 1; j <= s.npt; ++j) omega(i, j) = s.h(i, j);
    }
    return omega;
}

// ---------------------------------------------------------------- UPDATE

struct UpdateRun {
    std::vector<double> bmat, zmat, vlag;
    std::int32_t idz;
};

UpdateRun run_update(std::int32_t n, std::int32_t npt, std::vector<double> bmat, std::vector<double> zmat,
                     std::int32_t idz, std::vector<double> vlag, double beta, std::int32_t knew)
{
    std::int32_t ndim = npt + n;
    std::vector<double> w(static_cast<size_t>(ndim), 0.0);
    UPDATE(&n, &npt, bmat.data(), zmat.data(), &idz, &ndim, vlag.data(), &beta, &knew, w.data());
    return {bmat, zmat, vlag, idz};
}

// Replacing a point of a well-poised set: the updated BMAT and ZMAT
// describe the inverse of the new system.
TEST(Update, NewMatricesInvertTheNewSystem)
{
    struct Case {
        std::int32_t n, npt, knew;
        std::uint32_t seed;
    };
    const std::vector<Case> cases = {
        {2, 4, 3, 1u},    // NPTM = 1: no rotations
        {2, 5, 2, 2u},    // NPT = 2N + 1
        {3, 7, 7, 3u},    // the last point
        {3, 10, 4, 4u},   // NPT = (N + 1)(N + 2)/2, five rotations
        {5, 11, 1, 5u},   // the origin moves
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const std::vector<double> points = random_points(c.n, c.npt, c.seed, 1.0);
        const System before = make_system(c.n, c.npt, points);
        Sequence r{c.seed + 100u};
        std::vector<double> xnew;
        for (int i = 0; i < c.n; ++i) xnew.push_back(r.next());

        const std::vector<double> vlag = before.vlag_of(xnew);
        const UpdateRun run = run_update(c.n, c.npt, before.bmat, before.zmat, before.idz, vlag,
                                         before.beta_of(xnew), c.knew);

        std::vector<double> moved = points;
        for (int i = 1; i <= c.n; ++i) moved[static_cast<size_t>((i - 1) * c.npt + c.knew - 1)] = xnew[static_cast<size_t>(i - 1)];
        const System after = make_system(c.n, c.npt, moved);
        expect_matrices_near(represented_omega(run.zmat, c.npt, after.nptm, run.idz), leading_block(after), 1e-9);
        expect_vectors_near(run.bmat, after.bmat, 1e-9);
        EXPECT_EQ(run.vlag[static_cast<size_t>(c.knew - 1)], vlag[static_cast<size_t>(c.knew - 1)] - 1.0);
    }
}

// The updating formula H + (alpha u u^T - beta h h^T - tau (h u^T + u h^T))
// / sigma, with u = H w - e_KNEW and h = H e_KNEW, for BMAT and the leading
// block, on factors whose columns carry both signs.
TEST(Update, MixedSignsFollowTheUpdatingFormula)
{
    struct Case {
        std::int32_t n, npt, idz, knew;
        double beta;
        std::uint32_t seed;
    };
    const std::vector<Case> cases = {
        {2, 6, 2, 3, 0.7, 11u},   // rotations in both groups, BETA >= 0
        {2, 6, 2, 5, -0.4, 12u},  // BETA < 0
        {3, 9, 3, 1, 0.2, 13u},
        {3, 9, 4, 6, -1.5, 14u},
        {3, 9, 2, 2, 5.0, 15u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const std::int32_t ndim = c.npt + c.n;
        const std::int32_t nptm = c.npt - c.n - 1;
        Sequence r{c.seed};
        std::vector<double> zmat(static_cast<size_t>(c.npt * nptm));
        for (double& z : zmat) z = r.next();
        std::vector<double> bmat(static_cast<size_t>(ndim * c.n));
        for (double& b : bmat) b = r.next();
        for (int j = 1; j <= c.n; ++j) {
            for (int i = 1; i < j; ++i) {
                bmat[static_cast<size_t>((j - 1) * ndim + c.npt + i - 1)] = bmat[static_cast<size_t>((i - 1) * ndim + c.npt + j - 1)];
            }
        }
        std::vector<double> vlag(static_cast<size_t>(ndim));
        for (double& v : vlag) v = r.next();

        // u, h, alpha, tau, sigma over the NDIM stored rows.
        const Square omega = represented_omega(zmat, c.npt, nptm, c.idz);
        std::vector<double> u(vlag), h(static_cast<size_t>(ndim));
        u[static_cast<size_t>(c.knew - 1)] -= 1.0;
        for (int i = 1; i <= c.npt; ++i) h[static_cast<size_t>(i - 1)] = omega(i, c.knew);
        for (int j = 1; j <= c.n; ++j) h[static_cast<size_t>(c.npt + j - 1)] = bmat[static_cast<size_t>((j - 1) * ndim + c.knew - 1)];
        const double alpha = h[static_cast<size_t>(c.knew - 1)];
        const double tau = vlag[static_cast<size_t>(c.knew - 1)];
        const double sigma = alpha * c.beta + tau * tau;
        auto change = [&](int a, int b) {
            const double ua = u[static_cast<size_t>(a - 1)], ub = u[static_cast<size_t>(b - 1)];
            const double ha = h[static_cast<size_t>(a - 1)], hb = h[static_cast<size_t>(b - 1)];
            return (alpha * ua * ub - c.beta * ha * hb - tau * (ha * ub + ua * hb)) / sigma;
        };
        Square expected_omega = omega;
        for (int a = 1; a <= c.npt; ++a) {
            for (int b = 1; b <= c.npt; ++b) expected_omega(a, b) += change(a, b);
        }
        std::vector<double> expected_bmat = bmat;
        for (int j = 1; j <= c.n; ++j) {
            for (int i = 1; i <= ndim; ++i) expected_bmat[static_cast<size_t>((j - 1) * ndim + i - 1)] += change(i, c.npt + j);
        }

        const UpdateRun run = run_update(c.n, c.npt, bmat, zmat, c.idz, vlag, c.beta, c.knew);
        expect_matrices_near(represented_omega(run.zmat, c.npt, nptm, run.idz), expected_omega, 1e-12);
        expect_vectors_near(run.bmat, expected_bmat, 1e-12);
    }
}

// Every column of ZMAT with the minus sign (IDZ = NPTM + 1): row KNEW is
// gathered into column 1, which is updated and then exchanged with column
// NPTM as IDZ falls by one. Values worked out by hand: alpha = -1, beta =
// -3, tau = 1, so sigma = 4 and the new column is (z1 + VLAG - e_KNEW)/2.
TEST(Update, EveryColumnNegative)
{
    struct Case {
        const char* name;
        std::int32_t n, npt, idz, knew;
        std::vector<double> zmat, vlag;
        std::int32_t expected_idz;
        std::vector<double> expected_zmat;
    };
    const std::vector<Case> cases = {
        {"NPTM = 1: column 1 with itself", 1, 3, 2, 2, {2.0, 1.0, 0.0}, {0.5, 1.0, 4.0, 0.25}, 1, {1.25, 0.5, 2.0}},
        {"NPTM = 2: columns 1 and 2 exchanged", 2, 5, 3, 2,
         {1.0, 1.0, 0.0, -1.0, 2.0, 0.5, 0.0, 1.0, 2.0, -1.0}, {0.5, 1.0, 4.0, -2.0, 0.0, 0.3, -0.6}, 2,
         {0.5, 0.0, 1.0, 2.0, -1.0, 0.75, 0.5, 2.0, -1.5, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> bmat(static_cast<size_t>((c.npt + c.n) * c.n), 0.0);
        const UpdateRun run = run_update(c.n, c.npt, bmat, c.zmat, c.idz, c.vlag, -3.0, c.knew);
        EXPECT_EQ(run.idz, c.expected_idz);
        expect_vectors_near(run.zmat, c.expected_zmat, 1e-15);
    }
}

// A zero denominator (TAU = 0 and BETA = 0) has no update: BMAT, IDZ and
// the represented block stay, VLAG(KNEW) is still reduced by 1.
TEST(Update, ZeroDenominatorLeavesTheMatrices)
{
    const System s = make_system(2, 5, random_points(2, 5, 21u, 1.0));
    std::vector<double> vlag = s.vlag_of({0.3, -0.2});
    vlag[2] = 0.0;
    const UpdateRun run = run_update(s.n, s.npt, s.bmat, s.zmat, s.idz, vlag, 0.0, 3);
    EXPECT_EQ(run.bmat, s.bmat);
    EXPECT_EQ(run.idz, s.idz);
    expect_matrices_near(represented_omega(run.zmat, s.npt, s.nptm, run.idz), represented_omega(s.zmat, s.npt, s.nptm, s.idz),
                         1e-14);
    for (double v : run.zmat) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(run.vlag[2], -1.0);
}

// ---------------------------------------------------------------- BIGLAG

struct GeometryCase {
    std::int32_t n, npt, kopt, knew;
    double delta;
    std::uint32_t seed;
};

const std::vector<GeometryCase> geometry_cases = {
    {2, 5, 1, 4, 0.3, 31u},
    {2, 6, 3, 5, 0.5, 32u},
    {3, 7, 2, 6, 0.2, 33u},
    {4, 9, 5, 1, 0.4, 34u},
    {5, 21, 7, 12, 0.25, 35u},
};

struct LagrangeStep {
    std::vector<double> d;
    double alpha;
};

LagrangeStep run_biglag(System s, std::vector<double> xopt, std::int32_t knew, double delta, std::vector<double> d)
{
    LagrangeStep out;
    std::vector<double> hcol(static_cast<size_t>(s.npt)), gc(static_cast<size_t>(s.n)), gd(static_cast<size_t>(s.n)),
        sv(static_cast<size_t>(s.n)), w(static_cast<size_t>(s.n));
    out.alpha = -99.0;
    BIGLAG(&s.n, &s.npt, xopt.data(), s.xpt.data(), s.bmat.data(), s.zmat.data(), &s.idz, &s.ndim, &knew, &delta,
           d.data(), &out.alpha, hcol.data(), gc.data(), gd.data(), sv.data(), w.data());
    out.d = d;
    return out;
}

// The step has length DELTA, ALPHA is H(KNEW, KNEW), and the KNEW-th
// Lagrange function at XOPT + D is at least as large in modulus as along
// the line to point KNEW where the search starts.
TEST(Biglag, StepOfLengthDeltaWithLargeLagrangeValue)
{
    for (const GeometryCase& c : geometry_cases) {
        SCOPED_TRACE(c.seed);
        const System s = make_system(c.n, c.npt, random_points(c.n, c.npt, c.seed, 1.0));
        const std::vector<double> xopt = row(s, c.kopt);
        const LagrangeStep step = run_biglag(s, xopt, c.knew, c.delta, std::vector<double>(static_cast<size_t>(c.n), 0.0));

        EXPECT_NEAR(norm(step.d), c.delta, 1e-12);
        EXPECT_NEAR(step.alpha, s.h(c.knew, c.knew), 1e-9 * std::max(1.0, std::fabs(s.h(c.knew, c.knew))));
        std::vector<double> line = row(s, c.knew);
        for (int i = 0; i < c.n; ++i) line[static_cast<size_t>(i)] -= xopt[static_cast<size_t>(i)];
        const double scale = c.delta / norm(line);
        std::vector<double> forward(line), backward(line);
        for (int i = 0; i < c.n; ++i) {
            forward[static_cast<size_t>(i)] *= scale;
            backward[static_cast<size_t>(i)] *= -scale;
        }
        const double start = std::max(std::fabs(s.lagrange(c.knew, plus(xopt, forward))),
                                      std::fabs(s.lagrange(c.knew, plus(xopt, backward))));
        EXPECT_GE(std::fabs(s.lagrange(c.knew, plus(xopt, step.d))), start * (1.0 - 1e-9));
    }
}

// In two variables the first plane is the whole space: the step comes close
// to the largest modulus on the circle.
TEST(Biglag, TwoVariablesNearTheLargestValueOnTheCircle)
{
    for (const GeometryCase& c : geometry_cases) {
        if (c.n != 2) continue;
        SCOPED_TRACE(c.seed);
        const System s = make_system(c.n, c.npt, random_points(c.n, c.npt, c.seed, 1.0));
        const std::vector<double> xopt = row(s, c.kopt);
        double largest = 0.0;
        for (int i = 0; i < 20000; ++i) {
            const double t = 6.283185307179586 * i / 20000.0;
            largest = std::max(largest, std::fabs(s.lagrange(c.knew, plus(xopt, {c.delta * std::cos(t), c.delta * std::sin(t)}))));
        }
        const LagrangeStep step = run_biglag(s, xopt, c.knew, c.delta, {0.0, 0.0});
        EXPECT_GE(std::fabs(s.lagrange(c.knew, plus(xopt, step.d))), 0.99 * largest);
    }
}

// A point KNEW at XOPT gives no direction: D is left as it was.
TEST(Biglag, PointAtXoptLeavesTheStep)
{
    const System s = make_system(3, 7, random_points(3, 7, 41u, 1.0));
    const std::vector<double> before = {0.1, -0.2, 0.3};
    const LagrangeStep step = run_biglag(s, row(s, 4), 4, 0.5, before);
    EXPECT_EQ(step.d, before);
    EXPECT_NEAR(step.alpha, s.h(4, 4), 1e-9 * std::max(1.0, std::fabs(s.h(4, 4))));
}

// ---------------------------------------------------------------- BIGDEN

struct DenominatorStep {
    std::vector<double> d, w, vlag;
    double beta;
};

DenominatorStep run_bigden(System s, std::vector<double> xopt, std::int32_t kopt, std::int32_t knew,
                           DenominatorStep in)
{
    std::vector<double> sv(static_cast<size_t>(s.n)), wvec(static_cast<size_t>(5 * s.ndim)),
        prod(static_cast<size_t>(5 * s.ndim));
    BIGDEN(&s.n, &s.npt, xopt.data(), s.xpt.data(), s.bmat.data(), s.zmat.data(), &s.idz, &s.ndim, &kopt, &knew,
           in.d.data(), in.w.data(), in.vlag.data(), &in.beta, sv.data(), wvec.data(), prod.data());
    return in;
}

// The denominator alpha beta + tau^2 of replacing point KNEW by XOPT + d.
double denominator(const System& s, const std::vector<double>& xopt, std::int32_t knew, const std::vector<double>& d)
{
    const std::vector<double> x = plus(xopt, d);
    const double tau = s.vlag_of(x)[static_cast<size_t>(knew - 1)];
    return s.h(knew, knew) * s.beta_of(x) + tau * tau;
}

// From BIGLAG's step, or from a step along the line to point KNEW: the new
// step keeps the length, does not lower the modulus of the denominator
// beyond the accuracy of the angle search, and comes with the W, VLAG and
// BETA of the new point.
TEST(Bigden, StepWithConsistentVectors)
{
    for (const GeometryCase& c : geometry_cases) {
        for (const bool along_line : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.seed << (along_line ? " along the line" : " from BIGLAG"));
            const System s = make_system(c.n, c.npt, random_points(c.n, c.npt, c.seed, 1.0));
            const std::vector<double> xopt = row(s, c.kopt);
            DenominatorStep in;
            if (along_line) {
                in.d = row(s, c.knew);
                for (int i = 0; i < c.n; ++i) in.d[static_cast<size_t>(i)] -= xopt[static_cast<size_t>(i)];
                const double scale = c.delta / norm(in.d);
                for (double& x : in.d) x *= scale;
            } else {
                in.d = run_biglag(s, xopt, c.knew, c.delta, std::vector<double>(static_cast<size_t>(c.n), 0.0)).d;
            }
            in.w.assign(static_cast<size_t>(s.ndim), 0.0);
            in.vlag.assign(static_cast<size_t>(s.ndim), 0.0);
            in.beta = 0.0;
            const DenominatorStep out = run_bigden(s, xopt, c.kopt, c.knew, in);

            EXPECT_NEAR(norm(out.d), c.delta, 1e-12);
            // (The parabola through the samples may place the angle a
            // little off a peak at the start.)
            EXPECT_GE(std::fabs(denominator(s, xopt, c.knew, out.d)),
                      std::fabs(denominator(s, xopt, c.knew, in.d)) * (1.0 - 1e-4));
            const std::vector<double> x = plus(xopt, out.d);
            expect_vectors_near(out.vlag, s.vlag_of(x), 1e-9);
            EXPECT_NEAR(out.beta, s.beta_of(x), 1e-9 * std::max(1.0, std::fabs(s.beta_of(x))));
            std::vector<double> w(static_cast<size_t>(s.ndim));
            for (int k = 1; k <= s.npt; ++k) {
                double a = 0.0, b = 0.0;
                for (int i = 1; i <= s.n; ++i) {
                    a += s.point(k, i) * out.d[static_cast<size_t>(i - 1)];
                    b += s.point(k, i) * xopt[static_cast<size_t>(i - 1)];
                }
                w[static_cast<size_t>(k - 1)] = a * (0.5 * a + b);
            }
            for (int i = 1; i <= s.n; ++i) w[static_cast<size_t>(s.npt + i - 1)] = out.d[static_cast<size_t>(i - 1)];
            expect_vectors_near(out.w, w, 1e-12);
        }
    }
}

// With one variable every second direction is parallel to D: BIGDEN leaves
// the step and the caller's W, VLAG and BETA as they were.
TEST(Bigden, OneVariableReturnsAtOnce)
{
    const System s = make_system(1, 3, {0.0, 0.5, -0.5});
    DenominatorStep in{{0.25}, {1.0, 2.0, 3.0, 4.0}, {5.0, 6.0, 7.0, 8.0}, 9.0};
    const DenominatorStep out = run_bigden(s, row(s, 1), 1, 3, in);
    EXPECT_EQ(out.d, in.d);
    EXPECT_EQ(out.w, in.w);
    EXPECT_EQ(out.vlag, in.vlag);
    EXPECT_EQ(out.beta, in.beta);
}

}  // namespace
