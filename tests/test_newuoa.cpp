// Tests of whole NEWUOA minimizations: minima of functions with known
// answers (with the evaluation counts of the Chebyquad runs kept as a
// regression guard), the early returns, the best point returned after a
// budget stop or an undefined value, and the initial interpolation set with
// its model and matrices as the workspace holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_newuoa_run.h"
#include "test_newuoa_support.h"

namespace {

using newuoa_test::best_call;
using newuoa_test::Call;
using newuoa_test::minimize;
using newuoa_test::Objective;
using newuoa_test::Minimization;
using newuoa_test::Settings;

const char* const NPT_MESSAGE = "\n    Return from NEWUOA because NPT is not in the required interval\n";

// A convex quadratic with minimizer (1, -2, 3, -4, 5, ...) and coupled
// coordinates.
double quadratic(const std::vector<double>& x)
{
    double f = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double e = x[i] - (i % 2 == 0 ? 1.0 : -1.0) * static_cast<double>(i + 1);
        const double next = i + 1 < x.size() ? x[i + 1] - (i % 2 == 0 ? -1.0 : 1.0) * static_cast<double>(i + 2) : 0.0;
        f += static_cast<double>(i + 1) * e * e + 0.5 * e * next;
    }
    return f;
}

std::vector<double> quadratic_minimizer(size_t n)
{
    std::vector<double> x;
    for (size_t i = 0; i < n; ++i) x.push_back((i % 2 == 0 ? 1.0 : -1.0) * static_cast<double>(i + 1));
    return x;
}

double rosenbrock(const std::vector<double>& x)
{
    return 100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1.0 - x[0]) * (1.0 - x[0]);
}

// Chebyquad: the shifted Chebyshev polynomials T_i(2x - 1) averaged over the
// coordinates, against their integrals over [0, 1].
double chebyquad(const std::vector<double>& x)
{
    const size_t n = x.size();
    double f = 0.0;
    for (size_t i = 1; i <= n + 1; ++i) {
        double sum = 0.0;
        for (double xj : x) {
            const double t = 2.0 * xj - 1.0;
            double previous = 1.0, current = t;
            for (size_t k = 2; k <= i; ++k) {
                const double next = 2.0 * t * current - previous;
                previous = current;
                current = next;
            }
            sum += current;
        }
        double y = sum / static_cast<double>(n);
        if (i % 2 == 0) y += 1.0 / (static_cast<double>(i * i) - 1.0);
        f += y * y;
    }
    return f;
}

// Largest coordinate difference; NaN when a coordinate is not a number.
double max_distance(const std::vector<double>& a, const std::vector<double>& b)
{
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double e = std::fabs(a[i] - b[i]);
        if (!(e <= d)) d = e;
    }
    return d;
}

// XBASE + y for a point y relative to the base.
std::vector<double> plus(const std::vector<double>& y, const double* xbase, int n)
{
    std::vector<double> x(y);
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] += xbase[i];
    return x;
}

// The point returned is the best point evaluated, up to the rounding of the
// shifts of the base point.
void expect_best_point_returned(const Minimization& run, size_t first_calls)
{
    const Call* best = best_call(run.calls, first_calls);
    ASSERT_NE(best, nullptr);
    EXPECT_LE(max_distance(run.x, best->x), 1e-14 * std::max(1.0, max_distance(best->x, std::vector<double>(best->x.size(), 0.0))));
}

// NEWUOB's part of the workspace after a run: XBASE, XOPT, XPT, FVAL, the
// model GQ, HQ, PQ and the matrices BMAT, ZMAT.
struct Workspace {
    int n, npt, ndim, nptm;
    const double *xbase, *xopt, *xpt, *fval, *gq, *hq, *pq, *bmat, *zmat;

    Workspace(const std::vector<double>& w, int n_, int npt_)
        : n(n_), npt(npt_), ndim(npt_ + n_), nptm(npt_ - n_ - 1), xbase(&w[0]), xopt(xbase + n), xpt(xbase + 3 * n),
          fval(xpt + n * npt), gq(fval + npt), hq(gq + n), pq(hq + n * (n + 1) / 2), bmat(pq + npt), zmat(bmat + ndim * n)
    {
    }

    // Row k (from 0) of XPT.
    std::vector<double> point(int k) const
    {
        std::vector<double> y;
        for (int i = 0; i < n; ++i) y.push_back(xpt[i * npt + k]);
        return y;
    }

    // Q(y) - Q(0) = GQ y + y^T (HQ + sum PQ(k) x_k x_k^T) y / 2.
    double model(const std::vector<double>& y) const
    {
        double q = 0.0;
        int ih = 0;
        for (int j = 0; j < n; ++j) {
            q += gq[j] * y[static_cast<size_t>(j)];
            for (int i = 0; i <= j; ++i) {
                const double h = hq[ih++];
                q += (i == j ? 0.5 : 1.0) * h * y[static_cast<size_t>(i)] * y[static_cast<size_t>(j)];
            }
        }
        for (int k = 0; k < npt; ++k) {
            double dot = 0.0;
            for (int i = 0; i < n; ++i) dot += xpt[i * npt + k] * y[static_cast<size_t>(i)];
            q += 0.5 * pq[k] * dot * dot;
        }
        return q;
    }

    // The interpolation system of XPT, formed and inverted densely.
    newuoa_test::System reference() const
    {
        return newuoa_test::make_system(n, npt, std::vector<double>(xpt, xpt + n * npt));
    }
};

// BMAT and ZMAT (every column with the plus sign) describe the inverse H of
// the interpolation system within the tolerance.
void expect_matrices_invert(const Workspace& ws, const newuoa_test::System& reference, double tolerance)
{
    const newuoa_test::Square omega =
        newuoa_test::represented_omega(std::vector<double>(ws.zmat, ws.zmat + ws.npt * ws.nptm), ws.npt, ws.nptm, 1);
    for (int i = 1; i <= ws.npt; ++i) {
        for (int j = 1; j <= ws.npt; ++j) EXPECT_NEAR(omega(i, j), reference.h(i, j), tolerance) << i << "," << j;
    }
    for (int i = 0; i < ws.ndim * ws.n; ++i) EXPECT_NEAR(ws.bmat[i], reference.bmat[static_cast<size_t>(i)], tolerance) << i;
}

TEST(Newuoa, MinimaOfTestFunctions)
{
    struct Case {
        const char* name;
        Objective f;
        std::vector<double> x0;
        Settings settings;
        std::vector<double> minimizer;
        double tolerance;
    };
    Settings two_n{0, 0.5, 1e-6, 0, 10000};
    Settings least{7, 0.5, 1e-6, 0, 10000};   // N + 2 for N = 5
    Settings most{21, 0.5, 1e-6, 0, 10000};   // (N + 1)(N + 2)/2 for N = 5
    Settings rosen{0, 0.5, 1e-8, 0, 10000};
    const std::vector<Case> cases = {
        {"quadratic, five variables, NPT = 2N + 1", quadratic, std::vector<double>(5, 0.0), two_n, quadratic_minimizer(5), 1e-5},
        {"quadratic, five variables, NPT = N + 2", quadratic, std::vector<double>(5, 0.0), least, quadratic_minimizer(5), 1e-5},
        {"quadratic, five variables, full quadratic NPT", quadratic, std::vector<double>(5, 0.0), most, quadratic_minimizer(5),
         1e-5},
        {"quadratic, eight variables", quadratic, std::vector<double>(8, 0.5), two_n, quadratic_minimizer(8), 1e-5},
        {"one variable", [](const std::vector<double>& x) { return (x[0] - 0.3) * (x[0] - 0.3) * (2.0 + x[0]); }, {1.0},
         two_n, {0.3}, 1e-5},
        {"Rosenbrock", rosenbrock, {-1.2, 1.0}, rosen, {1.0, 1.0}, 1e-5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Minimization run = minimize(c.f, c.x0, c.settings);
        EXPECT_LE(max_distance(run.x, c.minimizer), c.tolerance);
        EXPECT_LE(static_cast<long>(run.calls.size()), c.settings.maxfun);
        expect_best_point_returned(run, run.calls.size());
        EXPECT_EQ(run.output, "");
    }
}

// Chebyquad from X(i) = i/(n + 1) with NPT = 2n + 1, RHOBEG = 0.2 X(1),
// RHOEND = 1e-6. The least values are known; the evaluation counts are
// those of this implementation, kept so that a change of the iteration
// shows.
TEST(Newuoa, Chebyquad)
{
    struct Case {
        std::int32_t n;
        double least;
        double tolerance;
        size_t evaluations;
    };
    const std::vector<Case> cases = {
        {2, 0.0, 1e-12, 37},
        {4, 0.0, 1e-12, 85},
        {6, 0.0, 1e-12, 180},
        {8, 3.516873725677e-3, 1e-10, 317},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<double> x0;
        for (int i = 1; i <= c.n; ++i) x0.push_back(static_cast<double>(i) / (c.n + 1));
        Settings s{0, 0.2 * x0[0], 1e-6, 0, 5000};
        const Minimization run = minimize(chebyquad, x0, s);
        EXPECT_NEAR(chebyquad(run.x), c.least, c.tolerance);
        EXPECT_EQ(run.calls.size(), c.evaluations);
        EXPECT_LE(static_cast<long>(run.calls.size()), s.maxfun);
    }
}

// NPT outside [N + 2, (N + 2)(N + 1)/2]: the message whatever IPRINT, X
// unchanged, no evaluation. A count of variables below 1 admits no NPT.
TEST(Newuoa, NptOutOfRange)
{
    struct Case {
        const char* name;
        std::int32_t n, npt, iprint;
    };
    const std::vector<Case> cases = {
        {"NPT = N + 1", 2, 3, 0},
        {"NPT above (N + 2)(N + 1)/2", 2, 7, 1},
        {"one variable, NPT = 4", 1, 4, 3},
        {"no variables", 0, 2, 0},
        {"negative N with NPT = 0", -2, 0, 0},
        {"negative N with NPT = 1", -3, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x0 = {0.25, -0.5};
        // Only the N leading values belong to X; the rest shows overruns.
        Settings s{c.npt, 0.5, 1e-6, c.iprint, 100};
        std::int32_t n = c.n;
        std::int32_t npt = c.npt;
        std::vector<double> w(1000, 0.0);
        newuoa_test::current_objective() = [](const std::vector<double>&) { return 0.0; };
        newuoa_test::recorded_calls().clear();
        testing::internal::CaptureStdout();
        NEWUOA(&n, &npt, x0.data(), &s.rhobeg, &s.rhoend, &s.iprint, &s.maxfun, w.data(),
               newuoa_test::recording_objective);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), NPT_MESSAGE);
        EXPECT_EQ(x0, (std::vector<double>{0.25, -0.5}));
        EXPECT_TRUE(newuoa_test::recorded_calls().empty());
        EXPECT_EQ(w, std::vector<double>(1000, 0.0));
    }
}

// The admissible extremes run: N = 1 with NPT = 3 = (N + 2)(N + 1)/2.
TEST(Newuoa, OneVariableWithThreePoints)
{
    const Minimization run = minimize([](const std::vector<double>& x) { return (x[0] + 0.7) * (x[0] + 0.7); }, {0.0},
                             Settings{3, 0.25, 1e-7, 0, 500});
    EXPECT_NEAR(run.x[0], -0.7, 1e-6);
}

// A budget stop returns the best point evaluated so far, also while the
// initial points are still being evaluated; MAXFUN below 1 counts as 1.
TEST(Newuoa, BudgetStopReturnsTheBestPoint)
{
    struct Case {
        const char* name;
        std::int32_t maxfun;
        size_t evaluations;
    };
    const std::vector<Case> cases = {
        {"MAXFUN = 0", 0, 1},
        {"MAXFUN = -5", -5, 1},
        {"MAXFUN = 1", 1, 1},
        {"within the initial set", 3, 3},
        {"at the end of the initial set", 5, 5},
        {"after the initial set", 12, 12},
    };
    const Objective f = [](const std::vector<double>& x) { return (x[0] - 2.0) * (x[0] - 2.0) + (x[1] + 0.1) * (x[1] + 0.1); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Minimization run = minimize(f, {0.0, 0.0}, Settings{0, 0.5, 1e-6, 1, c.maxfun});
        ASSERT_EQ(run.calls.size(), c.evaluations);
        expect_best_point_returned(run, run.calls.size());
        EXPECT_EQ(run.output.rfind("\n    Return from NEWUOA because CALFUN has been called MAXFUN times.\n", 0), 0u)
            << run.output;
    }
}

// A value that is not a number at the last evaluation does not make its
// point the result.
TEST(Newuoa, UndefinedLastValueIsNotReturned)
{
    for (const std::int32_t maxfun : {4, 12}) {
        SCOPED_TRACE(maxfun);
        long calls = 0;
        const Objective f = [&calls, maxfun](const std::vector<double>& x) {
            ++calls;
            if (calls == maxfun) return std::numeric_limits<double>::quiet_NaN();
            return (x[0] - 2.0) * (x[0] - 2.0) + (x[1] + 0.1) * (x[1] + 0.1);
        };
        const Minimization run = minimize(f, {0.0, 0.0}, Settings{0, 0.5, 1e-6, 0, maxfun});
        ASSERT_EQ(static_cast<std::int32_t>(run.calls.size()), maxfun);
        expect_best_point_returned(run, run.calls.size() - 1);
    }
}

// The initial interpolation set, read from the workspace after a run that
// ends with the first step beyond it (MAXFUN = NPT, RHOEND = RHOBEG): the
// points, the values, a model that interpolates them and BMAT, ZMAT that
// describe the inverse of the interpolation system.
TEST(Newuoa, InitialInterpolationSet)
{
    struct Case {
        const char* name;
        std::int32_t n, npt;
        // Displacements of the points beyond 2N + 1 from the start point.
        std::vector<std::vector<double>> extra;
    };
    const double r = 0.5;
    // f falls towards -x1, +x2, -x3: the two-coordinate points take those
    // sides. Their coordinate pairs come in the order (2,1), (3,2), (3,1).
    const std::vector<Case> cases = {
        {"NPT = 2N + 1", 3, 7, {}},
        {"NPT = N + 2", 3, 5, {}},
        {"two-coordinate points", 3, 10, {{-r, r, 0.0}, {0.0, r, -r}, {-r, 0.0, -r}}},
        {"two variables, full quadratic set", 2, 6, {{-r, r}}},
    };
    const Objective f = [](const std::vector<double>& x) {
        double v = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double slope = i % 2 == 0 ? 1.0 : -1.0;
            v += slope * x[i] + 0.3 * x[i] * x[i] * (1.0 + 0.1 * static_cast<double>(i)) + 0.05 * x[i] * x[i] * x[i];
        }
        return v + 0.2 * x[0] * x[1];
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x0;
        for (int i = 0; i < c.n; ++i) x0.push_back(0.1 * (i + 1));
        const Minimization run = minimize(f, x0, Settings{c.npt, r, r, 0, c.npt});
        ASSERT_EQ(static_cast<std::int32_t>(run.calls.size()), c.npt);

        // The displacements: 0, +r e_i, -r e_i, then the two-coordinate ones.
        std::vector<std::vector<double>> expected(1, std::vector<double>(static_cast<size_t>(c.n), 0.0));
        for (int sign : {1, -1}) {
            for (int i = 0; i < c.n && static_cast<std::int32_t>(expected.size()) < c.npt; ++i) {
                std::vector<double> d(static_cast<size_t>(c.n), 0.0);
                d[static_cast<size_t>(i)] = sign * r;
                expected.push_back(d);
            }
        }
        for (const auto& d : c.extra) expected.push_back(d);
        ASSERT_EQ(static_cast<std::int32_t>(expected.size()), c.npt);
        for (size_t k = 0; k < expected.size(); ++k) {
            for (int i = 0; i < c.n; ++i) {
                EXPECT_EQ(run.calls[k].x[static_cast<size_t>(i)], x0[static_cast<size_t>(i)] + expected[k][static_cast<size_t>(i)])
                    << "point " << k + 1 << " coordinate " << i + 1;
            }
        }

        // The workspace holds XBASE = the start point, the points relative to
        // it and their values.
        const Workspace ws(run.w, c.n, c.npt);
        for (int i = 0; i < ws.n; ++i) EXPECT_EQ(ws.xbase[i], x0[static_cast<size_t>(i)]);
        for (int k = 0; k < ws.npt; ++k) {
            EXPECT_EQ(ws.fval[k], run.calls[static_cast<size_t>(k)].f);
            for (int i = 0; i < ws.n; ++i) {
                EXPECT_EQ(ws.xpt[i * ws.npt + k], expected[static_cast<size_t>(k)][static_cast<size_t>(i)]);
            }
        }

        // The model matches the differences of the values.
        for (int k = 0; k < ws.npt; ++k) {
            EXPECT_NEAR(ws.model(expected[static_cast<size_t>(k)]), ws.fval[k] - ws.fval[0], 1e-12) << "point " << k + 1;
        }
        expect_matrices_invert(ws, ws.reference(), 1e-9);
    }
}

// After a whole run the workspace still describes the final interpolation
// set: its values are those of the function at XBASE + XPT, the model
// interpolates them, and BMAT, ZMAT describe the inverse of its system.
// This holds only if every base shift, update and model change kept them
// consistent. (The runs are well-conditioned enough for every column of
// ZMAT to keep the plus sign.)
TEST(Newuoa, WorkspaceAfterARunDescribesTheFinalSet)
{
    struct Case {
        const char* name;
        Objective f;
        std::vector<double> x0;
        std::int32_t npt;
    };
    const std::vector<Case> cases = {
        {"Chebyquad, four variables", chebyquad, {0.2, 0.4, 0.6, 0.8}, 9},
        {"Rosenbrock", rosenbrock, {-1.2, 1.0}, 5},
        {"quadratic, NPT = N + 2", quadratic, std::vector<double>(5, 0.0), 7},
        {"quadratic, full quadratic NPT", quadratic, std::vector<double>(4, 0.0), 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Minimization run = minimize(c.f, c.x0, Settings{c.npt, 0.1, 1e-4, 0, 10000});
        const int n = static_cast<int>(c.x0.size());
        const Workspace ws(run.w, n, c.npt);
        const std::vector<double> best(ws.xopt, ws.xopt + n);
        double spread = 0.0;
        for (int k = 0; k < ws.npt; ++k) spread = std::max(spread, std::fabs(ws.fval[k] - c.f(plus(best, ws.xbase, n))));
        for (int k = 0; k < ws.npt; ++k) {
            SCOPED_TRACE(k + 1);
            const std::vector<double> y = ws.point(k);
            EXPECT_NEAR(ws.fval[k], c.f(plus(y, ws.xbase, n)), 1e-12 * std::max(1.0, std::fabs(ws.fval[k])));
            EXPECT_NEAR(ws.model(y) - ws.model(best), ws.fval[k] - c.f(plus(best, ws.xbase, n)), 1e-9 * spread);
        }
        const newuoa_test::System reference = ws.reference();
        double scale = 0.0;
        for (double v : reference.h.v) scale = std::max(scale, std::fabs(v));
        expect_matrices_invert(ws, reference, 1e-9 * scale);
    }
}

}  // namespace
