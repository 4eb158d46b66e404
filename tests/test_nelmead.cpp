// Tests of the Nelder–Mead minimizer: minima of functions with known answers,
// evaluation counts, every result code, the quadratic surface fit and its
// printout, the packed Cholesky factorization and inversion, and the printed
// reports byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "nelmead.h"

namespace {

using Objective = std::function<double(const std::vector<double>&)>;

// The objective the minimizer sees: a plain function that forwards to the
// current test's function and records every call.
Objective current_objective;
long evaluations = 0;
std::vector<double> last_point;

void objective(std::int32_t* count, double* point, double* value)
{
    last_point.assign(point, point + *count);
    ++evaluations;
    *value = current_objective(last_point);
}

struct Settings {
    std::int32_t max = 5000;
    std::int32_t iprint = -1;
    double stopcr = 1e-10;
    std::int32_t nloop = 4;
    std::int32_t iquad = 0;
    double simp = 1e-6;
};

struct Outcome {
    std::vector<double> p;
    std::vector<double> step;
    std::vector<double> var;
    double func = std::numeric_limits<double>::quiet_NaN();
    std::int32_t ifault = -1;
    long evaluations = 0;
    std::string output;
};

Outcome minimize(const Objective& f, std::vector<double> p, std::vector<double> step, Settings s)
{
    current_objective = f;
    evaluations = 0;
    last_point.clear();
    Outcome run;
    run.p = std::move(p);
    run.step = std::move(step);
    std::int32_t nop = static_cast<std::int32_t>(run.p.size());
    run.var.assign(run.p.size(), -1.0);
    testing::internal::CaptureStdout();
    NELMEAD(run.p.data(), run.step.data(), &nop, &run.func, &s.max, &s.iprint, &s.stopcr, &s.nloop, &s.iquad,
            &s.simp, run.var.data(), objective, &run.ifault);
    std::fflush(stdout);
    run.output = testing::internal::GetCapturedStdout();
    run.evaluations = evaluations;
    return run;
}

double bowl(const std::vector<double>& x)
{
    return (x[0] - 1.5) * (x[0] - 1.5) + 2.0 * (x[1] + 0.5) * (x[1] + 0.5);
}

double rosenbrock(const std::vector<double>& x)
{
    return 100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1.0 - x[0]) * (1.0 - x[0]);
}

// The minimum in x and z depends on y, which is held at its start value.
double coupled(const std::vector<double>& x)
{
    return (x[0] - x[1]) * (x[0] - x[1]) + (x[2] + 2.0 * x[1]) * (x[2] + 2.0 * x[1]) + x[1] * x[1];
}

struct MinimumCase {
    const char* name;
    double (*f)(const std::vector<double>&);
    std::vector<double> start;
    std::vector<double> step;
    std::vector<double> expected;
    double tolerance;
};

class KnownMinimum : public testing::TestWithParam<MinimumCase> {};

TEST_P(KnownMinimum, IsFoundAndReturnedWithItsValue)
{
    const MinimumCase& c = GetParam();
    Settings s;
    s.max = 20000;
    s.stopcr = 1e-14;
    Outcome run = minimize(c.f, c.start, c.step, s);
    EXPECT_EQ(run.ifault, 0);
    ASSERT_EQ(run.p.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(run.p[i], c.expected[i], c.tolerance) << i;
    // The returned value belongs to the returned point, the last one evaluated.
    EXPECT_EQ(last_point, run.p);
    EXPECT_EQ(run.func, c.f(run.p));
    // Variables with step 0 keep their value exactly; steps are unchanged.
    for (std::size_t i = 0; i < c.step.size(); ++i) {
        if (c.step[i] == 0.0) {
            EXPECT_EQ(run.p[i], c.start[i]) << i;
        }
    }
    EXPECT_EQ(run.step, c.step);
    EXPECT_TRUE(run.output.empty()) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Minima, KnownMinimum,
    testing::Values(MinimumCase{"ShiftedBowl", bowl, {0.0, 0.0}, {0.5, 0.5}, {1.5, -0.5}, 1e-5},
                    MinimumCase{"Rosenbrock", rosenbrock, {-1.2, 1.0}, {0.5, 0.5}, {1.0, 1.0}, 1e-4},
                    MinimumCase{"FixedMiddleVariable", coupled, {0.0, 0.7, 0.0}, {0.5, 0.0, 0.5}, {0.7, 0.7, -1.4},
                                1e-5}),
    [](const testing::TestParamInfo<MinimumCase>& info) { return info.param.name; });

// Easy problem: the convergence test only comes every NLOOP cycles and must
// pass twice, so the count has a floor however quickly the simplex settles.
TEST(NelmeadEvaluations, EasyProblemNeedsAtLeastTwoTestIntervals)
{
    const std::int32_t nloop_values[] = {1, 10, 100};
    for (std::int32_t nloop : nloop_values) {
        Settings s;
        s.nloop = nloop;
        s.stopcr = 1e-3;
        Outcome run = minimize([](const std::vector<double>& x) { return x[0] * x[0] + x[1] * x[1]; }, {0.1, -0.1},
                           {0.5, 0.5}, s);
        EXPECT_EQ(run.ifault, 0) << nloop;
        EXPECT_GE(run.evaluations, (2 + 1) + 2 * nloop + 2) << nloop;
    }
}

// A constant function: reflection then contraction in every cycle, the
// first test passes after NLOOP cycles, the second after 2·NLOOP.
TEST(NelmeadEvaluations, ConstantFunctionConvergesAfterTwoIntervals)
{
    struct Case {
        std::vector<double> start;
        std::vector<double> step;
        std::int32_t nloop;
    };
    const Case cases[] = {{{0.0}, {1.0}, 1}, {{1.0, 2.0}, {0.5, 0.5}, 7}, {{1.0, 2.0, 3.0}, {0.1, 0.0, 0.2}, 25}};
    for (const Case& c : cases) {
        long np1 = 1;
        for (double step : c.step)
            if (step != 0.0) ++np1;
        Settings s;
        s.nloop = c.nloop;
        s.stopcr = 1e-6;
        s.max = static_cast<std::int32_t>(np1 + 4 * c.nloop + 2);
        Outcome run = minimize([](const std::vector<double>&) { return 3.0; }, c.start, c.step, s);
        EXPECT_EQ(run.ifault, 0) << c.nloop;
        EXPECT_EQ(run.evaluations, np1 + 4 * c.nloop + 2) << c.nloop;
        EXPECT_EQ(run.func, 3.0);
    }
}

TEST(NelmeadEvaluations, AllStepsZeroEvaluatesOnceAtTheStart)
{
    Settings s;
    s.iprint = 5;
    Outcome run = minimize(bowl, {0.25, 0.75}, {0.0, 0.0}, s);
    EXPECT_EQ(run.ifault, 0);
    EXPECT_EQ(run.evaluations, 1);
    EXPECT_EQ(run.p, (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(run.func, bowl({0.25, 0.75}));
    EXPECT_EQ(run.output,
              " Progress Report every   5 function evaluations\n"
              " EVAL.   FUNC.VALUE.          PARAMETER VALUES\n");
}

TEST(NelmeadFaults, ArgumentsOutOfRangeStopBeforeAnyEvaluation)
{
    struct Case {
        std::int32_t nop;
        std::int32_t nloop;
        std::int32_t ifault;
    };
    const Case cases[] = {{0, 5, 3}, {-2, 5, 3}, {2, 0, 4}, {2, -1, 4}, {0, 0, 4}};
    for (const Case& c : cases) {
        current_objective = bowl;
        evaluations = 0;
        double p[2] = {1.0, 1.0}, step[2] = {0.5, 0.5}, var[2] = {0.0, 0.0}, func = 0.0, stopcr = 1e-6, simp = 1e-6;
        std::int32_t nop = c.nop, max = 100, iprint = -1, nloop = c.nloop, iquad = 0, ifault = -1;
        NELMEAD(p, step, &nop, &func, &max, &iprint, &stopcr, &nloop, &iquad, &simp, var, objective, &ifault);
        EXPECT_EQ(ifault, c.ifault) << c.nop << " " << c.nloop;
        EXPECT_EQ(evaluations, 0);
    }
}

// Storage that cannot be sized for NOP is refused before any evaluation,
// without reading the caller's arrays beyond what it passed.
TEST(NelmeadFaults, UnallocatableSizeIsRefused)
{
    current_objective = bowl;
    evaluations = 0;
    double p[1] = {1.0}, step[1] = {0.5}, var[1] = {0.0}, func = 0.0, stopcr = 1e-6, simp = 1e-6;
    std::int32_t nop = std::numeric_limits<std::int32_t>::max(), max = 100, iprint = -1, nloop = 5, iquad = 0,
                 ifault = -1;
    NELMEAD(p, step, &nop, &func, &max, &iprint, &stopcr, &nloop, &iquad, &simp, var, objective, &ifault);
    EXPECT_EQ(ifault, 5);
    EXPECT_EQ(evaluations, 0);
}

TEST(NelmeadFaults, BudgetExhaustedEndsAtTheNextTestOnTheCentroid)
{
    Settings s;
    s.max = 30;
    s.nloop = 20;
    s.stopcr = 0.0;
    Outcome run = minimize(rosenbrock, {-1.2, 1.0}, {0.5, 0.5}, s);
    EXPECT_EQ(run.ifault, 1);
    // At least one evaluation per cycle of the interval, then the centroid.
    EXPECT_GE(run.evaluations, 3 + 20 + 1);
    EXPECT_EQ(last_point, run.p);
    EXPECT_EQ(run.func, rosenbrock(run.p));
}

// The budget is looked at only at the tests. On a constant function of two
// variables with NLOOP = 10 the tests come after 23 and 44 evaluations, each
// followed by one at the centroid.
TEST(NelmeadFaults, BudgetIsComparedAtTheTestsOnly)
{
    struct Case {
        std::int32_t max;
        std::int32_t ifault;
        long evaluations;
    };
    const Case cases[] = {{5, 1, 24}, {23, 1, 24}, {24, 1, 45}, {44, 1, 45}, {45, 0, 45}};
    for (const Case& c : cases) {
        Settings s;
        s.max = c.max;
        s.nloop = 10;
        s.stopcr = 1e-6;
        Outcome run = minimize([](const std::vector<double>&) { return -2.0; }, {1.0, 1.0}, {0.5, 0.5}, s);
        EXPECT_EQ(run.ifault, c.ifault) << c.max;
        EXPECT_EQ(run.evaluations, c.evaluations) << c.max;
        EXPECT_EQ(last_point, run.p);
    }
}

// More variables than 20: the storage follows NOP (a sanitizer build shows
// any overrun), and grows again after a smaller call.
TEST(NelmeadStorage, ManyVariablesAreMinimized)
{
    const auto shifted = [](const std::vector<double>& x) {
        double sum = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) sum += (x[i] - 0.1 * i) * (x[i] - 0.1 * i);
        return sum;
    };
    const int sizes[] = {30, 3, 25};
    for (int n : sizes) {
        Settings s;
        s.max = 2000000;
        s.nloop = 2 * n;
        s.stopcr = 1e-12;
        Outcome run = minimize(shifted, std::vector<double>(n, 0.0), std::vector<double>(n, 0.5), s);
        EXPECT_EQ(run.ifault, 0) << n;
        EXPECT_LT(run.func, 1e-4) << n;
        for (int i = 0; i < n; ++i) EXPECT_NEAR(run.p[i], 0.1 * i, 1e-2) << n << " " << i;
    }
}

// ---------------------------------------------------------------------------
// Packed matrices: element (i, j), j <= i, at i(i - 1)/2 + j (1-based).

using Dense = std::vector<std::vector<double>>;

std::vector<double> pack(const Dense& a)
{
    std::vector<double> packed;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j <= i; ++j) packed.push_back(a[i][j]);
    return packed;
}

Dense unpack_symmetric(const std::vector<double>& packed, std::size_t n)
{
    Dense a(n, std::vector<double>(n, 0.0));
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) a[i][j] = a[j][i] = packed[k++];
    return a;
}

Dense unpack_lower(const std::vector<double>& packed, std::size_t n)
{
    Dense a(n, std::vector<double>(n, 0.0));
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) a[i][j] = packed[k++];
    return a;
}

Dense multiply(const Dense& a, const Dense& b)
{
    const std::size_t n = a.size();
    Dense c(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

Dense transpose(const Dense& a)
{
    Dense t = a;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < a.size(); ++j) t[i][j] = a[j][i];
    return t;
}

void expect_near(const Dense& actual, const Dense& expected, double tolerance, const char* what)
{
    for (std::size_t i = 0; i < expected.size(); ++i)
        for (std::size_t j = 0; j < expected.size(); ++j)
            EXPECT_NEAR(actual[i][j], expected[i][j], tolerance) << what << " (" << i << "," << j << ")";
}

struct MatrixCase {
    const char* name;
    Dense a;
    std::int32_t nullty;
};

class PackedMatrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(PackedMatrix, CholeskyFactorReproducesTheMatrix)
{
    const MatrixCase& c = GetParam();
    std::int32_t n = static_cast<std::int32_t>(c.a.size()), nullty = -1, ifault = -1;
    double rmax = 0.0;
    std::vector<double> a = pack(c.a), u(a.size(), 0.0), r(c.a.size(), 0.0);
    CHOLA(a.data(), &n, u.data(), &nullty, &ifault, &rmax, r.data());
    EXPECT_EQ(ifault, 0);
    EXPECT_EQ(nullty, c.nullty);
    EXPECT_GT(rmax, 0.0);
    const Dense factor = unpack_lower(u, c.a.size());
    for (std::size_t i = 0; i < c.a.size(); ++i) EXPECT_GE(factor[i][i], 0.0);
    expect_near(multiply(factor, transpose(factor)), c.a, 1e-12, "U·Uᵀ");
    // The factor may overwrite the matrix.
    CHOLA(a.data(), &n, a.data(), &nullty, &ifault, &rmax, r.data());
    EXPECT_EQ(ifault, 0);
    EXPECT_EQ(a, u);
}

TEST_P(PackedMatrix, InverseIsAGeneralizedInverse)
{
    const MatrixCase& c = GetParam();
    std::int32_t n = static_cast<std::int32_t>(c.a.size()), nullty = -1, ifault = -1;
    double rmax = 0.0;
    std::vector<double> a = pack(c.a), inverse(a.size(), 0.0), w(c.a.size(), 0.0);
    SYMINV(a.data(), &n, inverse.data(), w.data(), &nullty, &ifault, &rmax);
    EXPECT_EQ(ifault, 0);
    EXPECT_EQ(nullty, c.nullty);
    const Dense g = unpack_symmetric(inverse, c.a.size());
    expect_near(multiply(multiply(c.a, g), c.a), c.a, 1e-11, "A·G·A");
    if (c.nullty == 0) {
        Dense identity(c.a.size(), std::vector<double>(c.a.size(), 0.0));
        for (std::size_t i = 0; i < c.a.size(); ++i) identity[i][i] = 1.0;
        expect_near(multiply(c.a, g), identity, 1e-12, "A·G");
    } else {
        expect_near(multiply(multiply(g, c.a), g), g, 1e-11, "G·A·G");
    }
    // In place, as the fit calls it.
    SYMINV(a.data(), &n, a.data(), w.data(), &nullty, &ifault, &rmax);
    EXPECT_EQ(ifault, 0);
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], inverse[k], 1e-14) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, PackedMatrix,
    testing::Values(MatrixCase{"OneByOne", {{4.0}}, 0},
                    MatrixCase{"Tridiagonal", {{4.0, 2.0, 0.0}, {2.0, 5.0, 1.0}, {0.0, 1.0, 3.0}}, 0},
                    MatrixCase{"Hilbert4",
                               {{1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4},
                                {1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5},
                                {1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6},
                                {1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 7}},
                               0},
                    MatrixCase{"RankOne", {{1.0, 1.0}, {1.0, 1.0}}, 1},
                    // v·vᵀ + w·wᵀ with v = (1, 2, 3), w = (0, 1, -1).
                    MatrixCase{"RankTwo", {{1.0, 2.0, 3.0}, {2.0, 5.0, 5.0}, {3.0, 5.0, 10.0}}, 1},
                    MatrixCase{"ZeroFirstRow", {{0.0, 0.0, 0.0}, {0.0, 2.0, 1.0}, {0.0, 1.0, 2.0}}, 1}),
    [](const testing::TestParamInfo<MatrixCase>& info) { return info.param.name; });

TEST(PackedMatrixFaults, OrderBelowOneAndIndefiniteMatrices)
{
    struct Case {
        const char* name;
        Dense a;
        std::int32_t n;
        std::int32_t ifault;
    };
    const Case cases[] = {
        {"OrderZero", {{1.0}}, 0, 1},
        {"NegativeDiagonal", {{-1.0}}, 1, 2},
        {"Indefinite", {{1.0, 2.0}, {2.0, 1.0}}, 2, 2},
        {"ZeroPivotWithCoupling", {{0.0, 1.0}, {1.0, 2.0}}, 2, 2},
    };
    for (const Case& c : cases) {
        std::vector<double> a = pack(c.a), out(a.size(), 0.0), w(c.a.size(), 0.0);
        std::int32_t n = c.n, nullty = -1, ifault = -1;
        double rmax = 0.0;
        CHOLA(a.data(), &n, out.data(), &nullty, &ifault, &rmax, w.data());
        EXPECT_EQ(ifault, c.ifault) << c.name << " CHOLA";
        ifault = -1;
        SYMINV(a.data(), &n, out.data(), w.data(), &nullty, &ifault, &rmax);
        EXPECT_EQ(ifault, c.ifault) << c.name << " SYMINV";
    }
}

// ---------------------------------------------------------------------------
// Quadratic surface fit.

// Numbers following a heading line in a report, up to the next empty line.
std::vector<double> numbers_after(const std::string& output, const std::string& heading, std::size_t count)
{
    std::vector<double> values;
    std::size_t at = output.find(heading);
    if (at == std::string::npos) return values;
    std::istringstream in(output.substr(at + heading.size()));
    std::string word;
    while (values.size() < count && in >> word) {
        char* end = nullptr;
        const double value = std::strtod(word.c_str(), &end);
        if (*end == '\0') values.push_back(value);
    }
    return values;
}

// f(x) = ½ (x − m)ᵀ A (x − m) + c, whose inverse Hessian is A⁻¹.
struct Quadratic {
    Dense a;
    std::vector<double> m;
    double c;
    double operator()(const std::vector<double>& x) const
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < m.size(); ++i)
            for (std::size_t j = 0; j < m.size(); ++j) sum += (x[i] - m[i]) * a[i][j] * (x[j] - m[j]);
        return 0.5 * sum + c;
    }
};

TEST(QuadraticFit, RecoversMinimumAndInverseHessian)
{
    const Quadratic f{{{4.0, 1.0, 0.0}, {1.0, 3.0, 0.5}, {0.0, 0.5, 2.0}}, {1.0, -2.0, 0.5}, 0.75};
    Settings s;
    s.iquad = 1;
    s.iprint = 0;
    s.stopcr = 1e-12;
    s.nloop = 6;
    s.simp = 1e-4;
    Outcome run = minimize(f, {0.0, 0.0, 0.0}, {0.4, 0.4, 0.4}, s);
    EXPECT_EQ(run.ifault, 0);

    // Inverse Hessian of f, computed independently.
    std::vector<double> packed = pack(f.a), inverse(packed.size()), w(3);
    std::int32_t n = 3, nullty = 0, ifault = 0;
    double rmax = 0.0;
    SYMINV(packed.data(), &n, inverse.data(), w.data(), &nullty, &ifault, &rmax);
    const Dense expected_inverse = unpack_symmetric(inverse, 3);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(run.var[i], expected_inverse[i][i], 1e-5 * expected_inverse[i][i]) << i;

    // Printed: the surface's minimum and point, the inverse information
    // matrix, the information matrix (the Hessian) and the correlations.
    const std::vector<double> surface = numbers_after(run.output, "Minimum of quadratic surface =", 4);
    ASSERT_EQ(surface.size(), 4u) << run.output;
    EXPECT_NEAR(surface[0], f.c, 1e-5);
    // The token after the value is the word "at"; the next three are the point.
    const std::vector<double> point = numbers_after(run.output, " at\n", 3);
    ASSERT_EQ(point.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(point[i], f.m[i], 1e-4) << i;

    const std::vector<double> printed_inverse = numbers_after(run.output, "Inverse of information matrix:-", 6);
    const std::vector<double> printed_information = numbers_after(run.output, "INFORMATION MATRIX:-", 6);
    const std::vector<double> printed_correlation = numbers_after(run.output, "CORRELATION MATRIX:-", 6);
    ASSERT_EQ(printed_inverse.size(), 6u);
    ASSERT_EQ(printed_information.size(), 6u);
    ASSERT_EQ(printed_correlation.size(), 6u);
    const std::vector<double> hessian = pack(f.a);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(printed_inverse[k], inverse[k], 1e-4 * std::fabs(inverse[0])) << k;
        EXPECT_NEAR(printed_information[k], hessian[k], 1e-4 * hessian[0]) << k;
    }
    const Dense v = expected_inverse;
    const double correlation[6] = {1.0, v[1][0] / std::sqrt(v[0][0] * v[1][1]), 1.0,
                                   v[2][0] / std::sqrt(v[0][0] * v[2][2]), v[2][1] / std::sqrt(v[1][1] * v[2][2]),
                                   1.0};
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(printed_correlation[k], correlation[k], 1e-4) << k;
    EXPECT_NE(run.output.find(" Rank of information matrix =  3\n"), std::string::npos);
    // 3 vertex pairs with vertex 1 and 3 other pairs, plus any doublings.
    const std::vector<double> further = numbers_after(run.output, " A further", 1);
    ASSERT_EQ(further.size(), 1u);
    EXPECT_GE(further[0], 6.0);
}

// The fit's report row by row, with every number replaced by N and the
// spacing squeezed (the number layouts are checked byte for byte above); the
// matrices of 7 variables print in two column blocks.
std::vector<std::string> report_skeleton(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word, squeezed;
        while (words >> word) {
            char* end = nullptr;
            std::strtod(word.c_str(), &end);
            if (*end == '\0') word = "N";
            squeezed += (squeezed.empty() ? "" : " ") + word;
        }
        lines.push_back(squeezed);
    }
    return lines;
}

std::vector<std::string> matrix_skeleton(int n)
{
    std::vector<std::string> lines;
    for (int l = 1; l <= n; l += 6) {
        for (int i = l; i <= n; ++i) {
            std::string row = "N";
            for (int j = l + 1; j <= std::min(i, l + 5); ++j) row += " N";
            lines.push_back(row);
        }
        lines.push_back("");
        lines.push_back("");
    }
    return lines;
}

TEST(QuadraticFit, ReportHasEveryRowInOrder)
{
    const int n = 7;
    Quadratic f{Dense(n, std::vector<double>(n, 0.0)), std::vector<double>(n, 0.0), 1.0};
    for (int i = 0; i < n; ++i) {
        f.a[i][i] = 1.0 + i;
        f.m[i] = 0.1 * i;
    }
    Settings s;
    s.iquad = 1;
    s.iprint = 0;
    s.stopcr = 1e-14;
    s.nloop = 2 * n;
    s.max = 100000;
    s.simp = 1e-4;
    Outcome run = minimize(f, std::vector<double>(n, 0.0), std::vector<double>(n, 0.3), s);
    EXPECT_EQ(run.ifault, 0);

    const std::string fit_start = "\n Fitting quadratic surface about supposed minimum\n";
    const std::size_t at = run.output.find(fit_start);
    ASSERT_NE(at, std::string::npos) << run.output;
    std::vector<std::string> expected = {"", "Fitting quadratic surface about supposed minimum", "",
                                         "Minimum of quadratic surface = N at", "N N N N N N", "N",
                                         "IF THIS DIFFERS BY MUCH FROM THE MINIMUM ESTIMATED FROM THE MINIMIZATION,",
                                         "THE MINIMUM MAY BE FALSE &/OR THE INFORMATION MATRIX MAY BE INACCURATE", "",
                                         "Rank of information matrix = N", "Inverse of information matrix:-"};
    for (const std::string& line : matrix_skeleton(n)) expected.push_back(line);
    for (const char* line : {"", "If the function minimized was -LOG(LIKELIHOOD),",
                             "this is the covariance matrix of the parameters.",
                             "If the function was a sum of squares of residuals,",
                             "this matrix must be multiplied by twice the estimated residual variance",
                             "to obtain the covariance matrix.", "", "INFORMATION MATRIX:-", ""})
        expected.push_back(line);
    for (const std::string& line : matrix_skeleton(n)) expected.push_back(line);
    for (const char* line : {"", "", "CORRELATION MATRIX:-"}) expected.push_back(line);
    for (const std::string& line : matrix_skeleton(n)) expected.push_back(line);
    for (const char* line : {"", "A further N function evaluations have been used", ""}) expected.push_back(line);
    EXPECT_EQ(report_skeleton(run.output.substr(at)), expected);
    EXPECT_NE(run.output.find(" Rank of information matrix =  7\n"), std::string::npos);
}

// P stays the centroid while the fit evaluates around it, and a variable that
// is not varied has no variance.
TEST(QuadraticFit, SilentFitKeepsTheCentroidAndSkipsFixedVariables)
{
    const Quadratic f{{{2.0, 0.0, 0.0}, {0.0, 8.0, 0.0}, {0.0, 0.0, 1.0}}, {0.5, 0.25, -1.0}, 0.0};
    Settings s;
    s.stopcr = 1e-12;
    s.nloop = 6;
    s.simp = 1e-4;
    Outcome search_only = minimize(f, {0.0, 0.0, -1.0}, {0.3, 0.3, 0.0}, s);
    s.iquad = 1;
    Outcome fitted = minimize(f, {0.0, 0.0, -1.0}, {0.3, 0.3, 0.0}, s);
    EXPECT_EQ(fitted.ifault, 0);
    EXPECT_EQ(fitted.p, search_only.p);
    EXPECT_EQ(fitted.func, search_only.func);
    EXPECT_GT(fitted.evaluations, search_only.evaluations + 2);
    EXPECT_NEAR(fitted.var[0], 0.5, 1e-5);
    EXPECT_NEAR(fitted.var[1], 0.125, 1e-5);
    EXPECT_EQ(fitted.var[2], 0.0);
    EXPECT_TRUE(fitted.output.empty()) << fitted.output;
}

// A function with no strict minimum at the fit's scale: the doubling of a
// vertex is bounded, and stops when the vertex no longer moves.
TEST(QuadraticFit, DoublingIsBoundedOnAConstantFunction)
{
    Settings s;
    s.iquad = 1;
    s.stopcr = 1e-6;
    s.nloop = 3;
    s.simp = 1.0;
    Outcome run = minimize([](const std::vector<double>&) { return 1.0; }, {0.0, 0.0}, {1.0, 1.0}, s);
    // All second differences are zero: a rank-0 but valid fit.
    EXPECT_EQ(run.ifault, 0);
    EXPECT_LT(run.evaluations, 3 + 4 * 3 + 2 + 3 * 100 + 3);
    for (double v : run.var) EXPECT_EQ(v, 0.0);
}

// Bowl inside |x| < 1, a deeper plateau outside: the fit pushes the vertices
// out onto the plateau, sees negative curvature and restarts with halved steps.
double bowl_in_a_pit(const std::vector<double>& x) { return std::fabs(x[0]) < 1.0 ? x[0] * x[0] : -10.0; }

TEST(QuadraticFit, NotPositiveDefiniteRestartsThenFailsWhenTheBudgetIsGone)
{
    Settings s;
    s.iquad = 1;
    s.stopcr = 0.01;
    s.nloop = 1;
    s.simp = 0.9;
    s.max = 100000;
    // The search alone, to know where the first fit starts.
    Settings search = s;
    search.iquad = 0;
    const long searched = minimize(bowl_in_a_pit, {0.0}, {0.05}, search).evaluations;

    // Budget reached by the first fit: no restart, IFAULT 2, P the centroid.
    s.max = static_cast<std::int32_t>(searched);
    Outcome once = minimize(bowl_in_a_pit, {0.0}, {0.05}, s);
    EXPECT_EQ(once.ifault, 2);
    EXPECT_EQ(once.output, "");
    EXPECT_EQ(once.step, std::vector<double>{0.05});
    EXPECT_LT(std::fabs(once.p[0]), 0.05);
    const long first_fit_end = once.evaluations;

    // Budget left after the first fit: restart line, halved step; the
    // restarted search tests after its first cycle and, with the mean as it
    // was, is done at once (2 vertices + at most 2 in the cycle + centroid);
    // the second fit then exceeds the budget.
    s.max = static_cast<std::int32_t>(first_fit_end + 5);
    Outcome twice = minimize(bowl_in_a_pit, {0.0}, {0.05}, s);
    EXPECT_EQ(twice.ifault, 2);
    EXPECT_EQ(twice.output, "\n          Search restarting\n\n");
    EXPECT_EQ(twice.step, std::vector<double>{0.025});
    EXPECT_GT(twice.evaluations, first_fit_end + 5);

    // With printing, the failure is explained before the restart line.
    s.iprint = 0;
    Outcome reported = minimize(bowl_in_a_pit, {0.0}, {0.05}, s);
    EXPECT_EQ(reported.ifault, 2);
    const std::string not_definite =
        "\n MATRIX OF ESTIMATED SECOND DERIVATIVES NOT +VE DEFN.\n MINIMUM PROBABLY NOT FOUND\n\n";
    const std::size_t first = reported.output.find(not_definite);
    ASSERT_NE(first, std::string::npos) << reported.output;
    EXPECT_EQ(reported.output.find("\n          Search restarting\n\n"), first + not_definite.size());
    EXPECT_NE(reported.output.find(not_definite, first + 1), std::string::npos);
}

// ---------------------------------------------------------------------------
// Printed reports, byte for byte, on f(x, y) = x² + y² from (0, 0) with unit
// steps, one cycle per test and a loose criterion: nine evaluations.
//   1 (0,0)=0  2 (1,0)=1  3 (0,1)=1  4 (-1,1)=2 reflection  5 (.5,.25)=.3125
//   contraction  6 centroid (1/6,5/12)=29/144  7 (.5,-.75)=.8125 reflection
//   8 (.375,-.3125)=.23828125 contraction  9 centroid (.875/3,-.0625/3).
double sum_of_squares(const std::vector<double>& x) { return x[0] * x[0] + x[1] * x[1]; }

const char* const CONVERGENCE_REPORTS =
    "\n EVIDENCE OF CONVERGENCE\n"
    " Centroid of last simplex =\n"
    "    .16667       .41667    \n"
    " Function value at centroid =   .201389    \n";
const char* const SECOND_CONVERGENCE_REPORTS =
    "\n EVIDENCE OF CONVERGENCE\n"
    " Centroid of last simplex =\n"
    "    .29167      -.20833E-01\n"
    " Function value at centroid =   .855035E-01\n";
const char* const MINIMUM_REPORTS =
    "\n\n Minimum found after    9 function evaluations\n"
    " Minimum at\n"
    "   .291667     -.208333E-01\n"
    " Function value at minimum =   .855035E-01\n";

TEST(NelmeadPrinting, ProgressEveryIprintEvaluationsAndAllOfTheInitialSimplex)
{
    Settings s;
    s.iprint = 2;
    s.nloop = 1;
    s.stopcr = 10.0;
    s.max = 100;
    Outcome run = minimize(sum_of_squares, {0.0, 0.0}, {1.0, 1.0}, s);
    EXPECT_EQ(run.ifault, 0);
    EXPECT_EQ(run.evaluations, 9);
    const std::string expected = std::string(
                                     " Progress Report every   2 function evaluations\n"
                                     " EVAL.   FUNC.VALUE.          PARAMETER VALUES\n"
                                     "\n    1     .0000         .000       .000    \n"
                                     "\n    2    1.0000        1.000       .000    \n"
                                     "\n    3    1.0000         .000      1.000    \n"
                                     "\n    4    2.0000       -1.000      1.000    \n"
                                     "\n    6    .20139        .1667      .4167    \n") +
                                 CONVERGENCE_REPORTS + "\n    8    .23828        .3750     -.3125    \n" +
                                 SECOND_CONVERGENCE_REPORTS + MINIMUM_REPORTS;
    EXPECT_EQ(run.output, expected);
}

TEST(NelmeadPrinting, ZeroPrintsOnlyTheReportsAndMinusOneNothing)
{
    Settings s;
    s.nloop = 1;
    s.stopcr = 10.0;
    s.max = 100;
    s.iprint = 0;
    Outcome reports = minimize(sum_of_squares, {0.0, 0.0}, {1.0, 1.0}, s);
    EXPECT_EQ(reports.output, std::string(CONVERGENCE_REPORTS) + SECOND_CONVERGENCE_REPORTS + MINIMUM_REPORTS);
    s.iprint = -1;
    Outcome silent = minimize(sum_of_squares, {0.0, 0.0}, {1.0, 1.0}, s);
    EXPECT_EQ(silent.output, "");
    EXPECT_EQ(silent.p, reports.p);
}

TEST(NelmeadPrinting, BudgetExceeded)
{
    Settings s;
    s.nloop = 1;
    s.stopcr = 0.0;
    s.max = 3;
    s.iprint = 0;
    Outcome run = minimize(sum_of_squares, {0.0, 0.0}, {1.0, 1.0}, s);
    EXPECT_EQ(run.ifault, 1);
    EXPECT_EQ(run.evaluations, 6);
    EXPECT_EQ(run.output,
              " No. of function evaluations >     3\n"
              " RMS of function values of last simplex =   .417707    \n"
              " Centroid of last simplex =\n"
              "    .16667       .41667    \n"
              " Function value at centroid =   .201389    \n");
}

// A list that fills its last line exactly ends with an empty line (libf2c's
// handling of the repeated group); one more value starts the next line.
TEST(NelmeadPrinting, CoordinateListsContinueOnFurtherLines)
{
    struct Case {
        int n;
        const char* centroid_lines;
    };
    const Case cases[] = {
        {6, "    1.0000       1.0000       1.0000       1.0000       1.0000       .75000    \n\n"},
        {7, "    1.0000       1.0000       1.0000       1.0000       1.0000       1.0000    \n"
            "    .75000    \n"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.iprint = 0;
        s.max = 0;
        s.nloop = 1;
        s.stopcr = 0.0;
        // Every variable fixed at 1 except the last: its simplex (1, 2)
        // reflects to 0 and contracts to 0.5, centroid 0.75.
        std::vector<double> step(c.n, 0.0);
        step[c.n - 1] = 1.0;
        Outcome run = minimize([](const std::vector<double>& x) { return (x.back() - 1.0) * (x.back() - 1.0); },
                           std::vector<double>(c.n, 1.0), step, s);
        ASSERT_EQ(run.ifault, 1);
        EXPECT_NE(run.output.find(std::string(" Centroid of last simplex =\n") + c.centroid_lines +
                                  " Function value at centroid ="),
                  std::string::npos)
            << run.output;
    }
}

}  // namespace
