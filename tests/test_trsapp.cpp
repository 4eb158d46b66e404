// Tests of TRSAPP, the trust-region step of NEWUOA: exact steps on models
// whose answer is known, the reduction achieved on general models inside
// the region and on the boundary, and CRVMIN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "newuoa_routines.h"

namespace {

// A quadratic model in the storage TRSAPP reads: explicit packed HQ, points
// XPT with coefficients PQ, gradient GQ at the base and the centre XOPT.
struct Model {
    std::int32_t n = 0;
    std::int32_t npt = 0;
    std::vector<double> xopt, xpt, gq, hq, pq;

    // Dense second derivative matrix, (i, j) at [(j - 1) n + i - 1].
    std::vector<double> hessian() const
    {
        std::vector<double> m(static_cast<size_t>(n * n), 0.0);
        auto at = [&](int i, int j) -> double& { return m[static_cast<size_t>((j - 1) * n + i - 1)]; };
        int ih = 0;
        for (int j = 1; j <= n; ++j) {
            for (int i = 1; i <= j; ++i) {
                const double h = hq[static_cast<size_t>(ih++)];
                at(i, j) += h;
                if (i != j) at(j, i) += h;
            }
        }
        for (int k = 1; k <= npt; ++k) {
            for (int i = 1; i <= n; ++i) {
                for (int j = 1; j <= n; ++j) {
                    at(i, j) += pq[static_cast<size_t>(k - 1)] * xpt[static_cast<size_t>((i - 1) * npt + k - 1)] *
                                xpt[static_cast<size_t>((j - 1) * npt + k - 1)];
                }
            }
        }
        return m;
    }

    // Gradient at XOPT.
    std::vector<double> gradient() const
    {
        const std::vector<double> m = hessian();
        std::vector<double> g(gq);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) g[static_cast<size_t>(i)] += m[static_cast<size_t>(j * n + i)] * xopt[static_cast<size_t>(j)];
        }
        return g;
    }

    // Change of the model from XOPT to XOPT + s.
    double change(const std::vector<double>& s) const
    {
        const std::vector<double> m = hessian();
        const std::vector<double> g = gradient();
        double value = 0.0;
        for (int i = 0; i < n; ++i) {
            value += g[static_cast<size_t>(i)] * s[static_cast<size_t>(i)];
            for (int j = 0; j < n; ++j) {
                value += 0.5 * s[static_cast<size_t>(i)] * m[static_cast<size_t>(j * n + i)] * s[static_cast<size_t>(j)];
            }
        }
        return value;
    }
};

// A model given by its explicit packed second derivatives only.
Model explicit_model(std::vector<double> gq, std::vector<double> hq, std::vector<double> xopt)
{
    Model m;
    m.n = static_cast<std::int32_t>(gq.size());
    m.npt = m.n + 2;
    m.xopt = std::move(xopt);
    m.gq = std::move(gq);
    m.hq = std::move(hq);
    m.xpt.assign(static_cast<size_t>(m.npt * m.n), 0.0);
    m.pq.assign(static_cast<size_t>(m.npt), 0.0);
    return m;
}

// Deterministic pseudo-random numbers in [-1, 1).
struct Sequence {
    std::uint32_t state;
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

// A model with both explicit and implicit second derivatives: M = HQ + sum
// PQ(k) x_k x_k^T, made positive definite (shift > 0) or indefinite.
Model mixed_model(std::int32_t n, std::uint32_t seed, double diagonal_shift)
{
    Sequence r{seed};
    Model m;
    m.n = n;
    m.npt = 2 * n + 1;
    for (int i = 0; i < n; ++i) m.xopt.push_back(0.3 * r.next());
    for (int i = 0; i < n; ++i) m.gq.push_back(r.next());
    for (int j = 1; j <= n; ++j) {
        for (int i = 1; i <= j; ++i) m.hq.push_back(i == j ? diagonal_shift : 0.2 * r.next());
    }
    for (int k = 0; k < m.npt * n; ++k) m.xpt.push_back(r.next());
    for (int k = 0; k < m.npt; ++k) m.pq.push_back(0.05 * (r.next() + 1.0));
    return m;
}

struct Step {
    std::vector<double> step;
    double crvmin = -1.0;
};

Step run_trsapp(Model m, double delta)
{
    Step out;
    out.step.assign(static_cast<size_t>(m.n), 99.0);
    std::vector<double> d(static_cast<size_t>(m.n)), g(static_cast<size_t>(m.n)), hd(static_cast<size_t>(m.n)),
        hs(static_cast<size_t>(m.n));
    TRSAPP(&m.n, &m.npt, m.xopt.data(), m.xpt.data(), m.gq.data(), m.hq.data(), m.pq.data(), &delta, out.step.data(),
           d.data(), g.data(), hd.data(), hs.data(), &out.crvmin);
    return out;
}

double norm(const std::vector<double>& v)
{
    double sum = 0.0;
    for (double x : v) sum += x * x;
    return std::sqrt(sum);
}

// Models whose step is known exactly.
struct ExactCase {
    const char* name;
    Model model;
    double delta;
    std::vector<double> step;
    double crvmin;
};

TEST(Trsapp, ExactSteps)
{
    const std::vector<ExactCase> cases = {
        // GQ + M XOPT = 0: no step.
        {"zero gradient at XOPT", explicit_model({-2.0, -3.0}, {2.0, 0.0, 3.0}, {1.0, 1.0}), 1.0, {0.0, 0.0}, 0.0},
        {"zero model", explicit_model({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}), 0.5,
         {0.0, 0.0, 0.0}, 0.0},
        // Gradient along an eigenvector: one conjugate gradient step to the
        // minimizer; CRVMIN is the curvature met (4), not the least (1).
        {"interior along an eigenvector", explicit_model({2.0, 0.0, 0.0}, {4.0, 0.0, 1.0, 0.0, 0.0, 9.0}, {0, 0, 0}),
         1.0, {-0.5, 0.0, 0.0}, 4.0},
        {"one variable, interior", explicit_model({0.2}, {1.0}, {0.0}), 0.5, {-0.2}, 1.0},
        // The boundary is reached: the step has length DELTA against the
        // gradient and CRVMIN is 0.
        {"one variable, minimizer outside", explicit_model({4.0}, {1.0}, {0.0}), 0.5, {-0.5}, 0.0},
        {"one variable, negative curvature", explicit_model({1.0}, {-1.0}, {0.0}), 0.25, {-0.25}, 0.0},
        {"one variable, gradient at XOPT", explicit_model({1.0}, {2.0}, {-1.0}), 0.75, {0.5}, 2.0},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Step s = run_trsapp(c.model, c.delta);
        ASSERT_EQ(s.step.size(), c.step.size());
        for (size_t i = 0; i < c.step.size(); ++i) EXPECT_NEAR(s.step[i], c.step[i], 1e-14) << "component " << i;
        EXPECT_NEAR(s.crvmin, c.crvmin, 1e-14);
    }
}

// Positive definite models whose unconstrained minimizer lies well inside
// the region: the step reaches nearly all of the possible reduction and
// CRVMIN lies within the eigenvalue range.
TEST(Trsapp, InteriorMinimizer)
{
    struct Case {
        std::int32_t n;
        std::uint32_t seed;
    };
    for (const Case c : {Case{2, 11u}, Case{4, 5u}, Case{6, 23u}}) {
        SCOPED_TRACE(c.n);
        Model m = mixed_model(c.n, c.seed, 3.0);
        // The minimizer -M^-1 g by Gaussian elimination on the dense system.
        std::vector<double> a = m.hessian();
        std::vector<double> b = m.gradient();
        const int n = c.n;
        for (int k = 0; k < n; ++k) {
            for (int i = k + 1; i < n; ++i) {
                const double f = a[static_cast<size_t>(k * n + i)] / a[static_cast<size_t>(k * n + k)];
                for (int j = k; j < n; ++j) a[static_cast<size_t>(j * n + i)] -= f * a[static_cast<size_t>(j * n + k)];
                b[static_cast<size_t>(i)] -= f * b[static_cast<size_t>(k)];
            }
        }
        std::vector<double> best(static_cast<size_t>(n));
        for (int i = n - 1; i >= 0; --i) {
            double sum = b[static_cast<size_t>(i)];
            for (int j = i + 1; j < n; ++j) sum -= a[static_cast<size_t>(j * n + i)] * best[static_cast<size_t>(j)];
            best[static_cast<size_t>(i)] = -sum / a[static_cast<size_t>(i * n + i)];
        }
        const double delta = 10.0 * norm(best);
        const Step s = run_trsapp(m, delta);
        EXPECT_LT(norm(s.step), delta);
        EXPECT_LE(m.change(s.step), 0.95 * m.change(best));
        // CRVMIN is a Rayleigh quotient of M, whose least eigenvalue is at
        // least 2 (3 I, off-diagonal terms below 0.2, plus a positive
        // semi-definite implicit part).
        EXPECT_GE(s.crvmin, 2.0);
    }
}

// Negative curvature along the steepest descent direction: the first step
// goes to the boundary, CRVMIN is 0 and the turns on the boundary improve on
// that first boundary point.
TEST(Trsapp, NegativeCurvatureGoesToTheBoundary)
{
    struct Case {
        const char* name;
        Model model;
        double delta;
    };
    const std::vector<Case> cases = {
        {"two variables", explicit_model({1.0, 0.5}, {-2.0, 0.0, 1.0}, {0.0, 0.0}), 1.0},
        {"three variables with XOPT", explicit_model({0.5, -1.0, 0.25}, {-1.0, 0.3, 2.0, 0.1, -0.2, -0.5}, {0.1, 0.2, -0.1}),
         0.7},
        {"indefinite mixed model", mixed_model(5, 7u, -1.5), 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Step s = run_trsapp(c.model, c.delta);
        EXPECT_NEAR(norm(s.step), c.delta, 1e-12 * c.delta);
        EXPECT_EQ(s.crvmin, 0.0);
        std::vector<double> cauchy = c.model.gradient();
        const double scale = -c.delta / norm(cauchy);
        for (double& x : cauchy) x *= scale;
        EXPECT_LT(c.model.change(s.step), c.model.change(cauchy));
    }
}

// In two variables the plane of the turns is the whole space, so the one
// turn made finds the least value on the boundary circle up to the accuracy
// of the sampled angle search.
TEST(Trsapp, TwoVariablesReachTheBoundaryMinimum)
{
    const Model m = explicit_model({1.0, 0.5}, {-2.0, 0.0, 1.0}, {0.0, 0.0});
    const double delta = 1.0;
    double least = 0.0;
    for (int i = 0; i < 100000; ++i) {
        const double t = 6.283185307179586 * i / 100000.0;
        least = std::fmin(least, m.change({delta * std::cos(t), delta * std::sin(t)}));
    }
    const Step s = run_trsapp(m, delta);
    EXPECT_LE(m.change(s.step), least + 1e-3 * std::fabs(least));
}

}  // namespace
