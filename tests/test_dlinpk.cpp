// The integrator's linear algebra: dense and banded LU factorisation and
// solves, and the iteration matrix from JAC or by finite differences.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ddassl_routines.h"

namespace {

using Matrix = std::vector<std::vector<double>>;  // rows of a small dense matrix

// Column-major copy of a dense matrix.
std::vector<double> column_major(const Matrix& rows)
{
    // Rows must be square: n is taken from the row count alone and used for both dimensions. Entry
    // (i, j), 0-based, lands at i + j·n, so the leading dimension handed to DGEFA and DGESL is n
    // too.
    long_int n = static_cast<long_int>(rows.size());
    std::vector<double> a(n * n);
    for (long_int i = 0; i < n; ++i)
        for (long_int j = 0; j < n; ++j) a[i + j * n] = rows[i][j];
    return a;
}

// Band storage with room for fill-in: (i, j) in row i − j + ML + MU + 1.
std::vector<double> band_storage(const Matrix& rows, long_int ml, long_int mu)
{
    long_int n = static_cast<long_int>(rows.size());
    // The top ML rows start outside the band and take the fill-in that row exchanges create; the
    // diagonal sits in 0-based row ML + MU. For ML = MU = 1 this gives 4 rows: fill-in,
    // superdiagonal, diagonal, subdiagonal.
    long_int lda = 2 * ml + mu + 1;
    std::vector<double> abd(lda * n, 12345.0);  // garbage the routines must not use
    // i and j are 1-based, to match the storage formula. Only positions inside both the band and
    // the matrix are written, so the corners and the fill-in rows keep 12345.0 and a routine that
    // read them unset would give a visibly wrong solution.
    for (long_int j = 1; j <= n; ++j)
        for (long_int i = std::max<long_int>(1, j - mu); i <= std::min(n, j + ml); ++i)
            abd[(i - j + ml + mu) + (j - 1) * lda] = rows[i - 1][j - 1];
    return abd;
}

std::vector<double> product(const Matrix& rows, const std::vector<double>& x)
{
    // The right-hand side is built from the plain rows, not from factored storage, so the solution
    // known beforehand does not depend on the routines under test.
    std::vector<double> b(rows.size(), 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < x.size(); ++j) b[i] += rows[i][j] * x[j];
    return b;
}

struct DenseCase {
    const char* name;
    Matrix a;
    // 0 for a usable factorisation, otherwise the 1-based index of the last zero pivot.
    long_int info;
    std::vector<long_int> pivots;  // expected IPVT, empty if not checked
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its bytes.
void PrintTo(const DenseCase& c, std::ostream* out) { *out << c.name; }

class DenseFactorisation : public testing::TestWithParam<DenseCase> {};

TEST_P(DenseFactorisation, ReportsPivotsAndZeroPivots)
{
    const DenseCase& c = GetParam();
    long_int n = static_cast<long_int>(c.a.size());
    std::vector<double> a = column_major(c.a);
    // Pivots and INFO start at −1, which no valid result equals, so an entry that DGEFA leaves
    // unset fails the comparison.
    std::vector<long_int> ipvt(n, -1);
    long_int info = -1;
    DGEFA(a.data(), &n, &n, ipvt.data(), &info);
    EXPECT_EQ(info, c.info);
    if (!c.pivots.empty()) {
        EXPECT_EQ(ipvt, c.pivots);
    }
    // The last column has no rows below it to choose from, so its pivot index is n even for a
    // singular matrix.
    EXPECT_EQ(ipvt[n - 1], n);
    // A zero pivot would make DGESL divide by zero, so singular cases end here.
    if (c.info != 0) return;

    // Usable factors solve A·x = b for a known x.
    std::vector<double> x(n);
    // For n = 3 this gives 1, 1.25, 1: no component is zero, so an entry left unsolved or dropped
    // shows.
    for (long_int i = 0; i < n; ++i) x[i] = 1.0 + 0.5 * i - 0.25 * i * i;
    // DGEFA has overwritten a with its factors, so the product must come from the untouched c.a.
    std::vector<double> b = product(c.a, x);
    long_int job = 0;
    // JOB = 0 solves with A rather than its transpose; the solution replaces b.
    DGESL(a.data(), &n, &n, ipvt.data(), b.data(), &job);
    for (long_int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-13 * (1.0 + std::fabs(x[i]))) << i;
}

// In "general", column 1 is (2, 4, −6), so row 3 is the pivot. After the exchange, column 2 holds
// 3.67 and −0.67 below the first row, so row 2 stays: IPVT = (3, 2, 3). In "last_zero_pivot_wins",
// the first elimination clears rows 2 and 3, pivots 2 and 3 both vanish, and INFO ends at 3. The
// names become part of the test names, so they may hold only letters, digits and underscores and
// must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, DenseFactorisation,
    testing::Values(DenseCase{"one_by_one", {{3.0}}, 0, {1}}, DenseCase{"one_by_one_zero", {{0.0}}, 1, {1}},
                    DenseCase{"exchange", {{0.0, 1.0}, {2.0, 0.5}}, 0, {2, 2}},
                    DenseCase{"general", {{2.0, -1.0, 0.5}, {4.0, 3.0, -2.0}, {-6.0, 1.0, 7.0}}, 0, {3, 2, 3}},
                    DenseCase{"tie_takes_topmost", {{2.0, 1.0, 0.0}, {-2.0, 3.0, 1.0}, {2.0, 0.0, 4.0}}, 0, {}},
                    DenseCase{"second_column_dependent", {{1.0, 2.0, 0.0}, {1.0, 2.0, 0.0}, {0.0, 0.0, 1.0}}, 2, {}},
                    DenseCase{"last_zero_pivot_wins", {{1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}}, 3, {}},
                    DenseCase{"zero_matrix", {{0.0, 0.0}, {0.0, 0.0}}, 2, {1, 2}}),
    [](const testing::TestParamInfo<DenseCase>& info) { return std::string(info.param.name); });

TEST(DenseFactorisation, TieInPivotSearchTakesFirstCandidate)
{
    Matrix rows{{2.0, 1.0, 0.0}, {-2.0, 3.0, 1.0}, {2.0, 0.0, 4.0}};
    long_int n = 3, info = -1;
    std::vector<double> a = column_major(rows);
    std::vector<long_int> ipvt(3);
    DGEFA(a.data(), &n, &n, ipvt.data(), &info);
    // All three candidates in column 1 have magnitude 2, so only a strictly larger one may replace
    // the first.
    EXPECT_EQ(ipvt[0], 1);
    // Multipliers are stored negated below the diagonal.
    EXPECT_DOUBLE_EQ(a[1], 1.0);
    // The pivot is 2, so the entries −2 and 2 below it become −(−2)/2 = 1 and −2/2 = −1.
    EXPECT_DOUBLE_EQ(a[2], -1.0);
}

struct BandCase {
    const char* name;
    long_int ml, mu;
};

void PrintTo(const BandCase& c, std::ostream* out) { *out << c.name; }

class BandFactorisation : public testing::TestWithParam<BandCase> {};

// A diagonally weak band matrix, so that pivoting exchanges rows and creates
// fill-in above the band.
Matrix band_matrix(long_int n, long_int ml, long_int mu)
{
    // With n = 7 the diagonal runs from 0.1 to 0.7, while the sine terms reach up to 2 in
    // magnitude and so often win the pivot search. Entries outside the band stay exactly zero,
    // which the comparison with the dense routines relies on.
    Matrix rows(n, std::vector<double>(n, 0.0));
    for (long_int i = 0; i < n; ++i)
        for (long_int j = std::max<long_int>(0, i - ml); j <= std::min(n - 1, i + mu); ++j)
            rows[i][j] = (i == j) ? 0.1 * (i + 1) : std::sin(1.0 + i + 3.0 * j) * 2.0;
    return rows;
}

TEST_P(BandFactorisation, SolvesLikeTheDenseRoutines)
{
    const BandCase& c = GetParam();
    long_int n = 7, ml = c.ml, mu = c.mu, lda = 2 * ml + mu + 1, info = -1, job = 0;
    Matrix rows = band_matrix(n, ml, mu);
    std::vector<double> x(n);
    for (long_int i = 0; i < n; ++i) x[i] = std::cos(0.3 * i) + i;
    std::vector<double> b = product(rows, x);

    std::vector<double> abd = band_storage(rows, ml, mu);
    std::vector<long_int> ipvt(n);
    DGBFA(abd.data(), &lda, &n, &ml, &mu, ipvt.data(), &info);
    // Fatal on failure: with a zero pivot the solves below would compare nothing but infinities
    // and NaNs.
    ASSERT_EQ(info, 0);
    EXPECT_EQ(ipvt[n - 1], n);
    // Both solvers overwrite their right-hand side, so each gets its own copy of b.
    std::vector<double> banded = b;
    DGBSL(abd.data(), &lda, &n, &ml, &mu, ipvt.data(), banded.data(), &job);

    std::vector<double> a = column_major(rows);
    std::vector<long_int> dense_pivots(n);
    DGEFA(a.data(), &n, &n, dense_pivots.data(), &info);
    ASSERT_EQ(info, 0);
    // The dense search also looks at rows below the band, but those hold zeros and cannot beat a
    // nonzero candidate, so both must pick the same rows.
    EXPECT_EQ(ipvt, dense_pivots);  // same pivot choices within the band
    std::vector<double> dense = b;
    DGESL(a.data(), &n, &n, dense_pivots.data(), dense.data(), &job);

    for (long_int i = 0; i < n; ++i) {
        EXPECT_NEAR(banded[i], x[i], 1e-12 * (1.0 + std::fabs(x[i]))) << i;
        EXPECT_NEAR(banded[i], dense[i], 1e-12 * (1.0 + std::fabs(x[i]))) << i;
    }
}

// The zero widths reach the edge cases: with ML = 0 there is nothing to eliminate and no row to
// exchange, and with ML = MU = 0 the solve is a plain division by the diagonal.
INSTANTIATE_TEST_SUITE_P(Cases, BandFactorisation,
                         testing::Values(BandCase{"tridiagonal", 1, 1}, BandCase{"lower_two_upper_one", 2, 1},
                                         BandCase{"upper_only", 0, 2}, BandCase{"lower_only", 3, 0},
                                         BandCase{"diagonal", 0, 0}),
                         [](const testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

TEST(BandFactorisation, ReportsTheLastZeroPivot)
{
    // Rows 1 and 2 equal within a tridiagonal matrix: pivot 2 vanishes; the
    // last diagonal is zero too.
    Matrix rows{{1.0, 1.0, 0.0, 0.0}, {1.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 2.0, 1.0}, {0.0, 0.0, 0.0, 0.0}};
    long_int n = 4, ml = 1, mu = 1, lda = 4, info = -1;
    std::vector<double> abd = band_storage(rows, ml, mu);
    std::vector<long_int> ipvt(n);
    DGBFA(abd.data(), &lda, &n, &ml, &mu, ipvt.data(), &info);
    // Eliminating row 2 leaves 1 − 1 = 0 as pivot 2, and the factorisation goes on past it to the
    // zero in pivot 4, which overwrites the 2 in INFO.
    EXPECT_EQ(info, 4);
    rows[3][3] = 5.0;
    // DGBFA factorised abd in place, so the band is built afresh from the changed rows. With the
    // last diagonal at 5, pivot 2 is the only zero left.
    abd = band_storage(rows, ml, mu);
    DGBFA(abd.data(), &lda, &n, &ml, &mu, ipvt.data(), &info);
    EXPECT_EQ(info, 2);
}

// Iteration matrix of F(y, y') = y' − f(y) with a nonlinear, tridiagonal f:
// PD = −df/dy + CJ·I.
long_int residual_calls = 0;
std::vector<double> perturbed_y;  // Y seen by the last residual call

// Takes the 0-based row. The value changes from row to row and differs from the constant
// superdiagonal, so a shifted or transposed entry changes the matrix.
double coupling(long_int i) { return 0.5 + 0.1 * i; }

int tridiagonal_residual(double*, double* y, double* yprime, double* delta, long_int* ires, double* rpar,
                         long_int* ipar)
{
    // IPAR carries the number of equations; without it a single equation is assumed.
    long_int n = ipar ? *ipar : 1;
    ++residual_calls;
    perturbed_y.assign(y, y + n);
    for (long_int i = 0; i < n; ++i) {
        double left = i > 0 ? y[i - 1] : 0.0;
        double right = i + 1 < n ? y[i + 1] : 0.0;
        delta[i] = yprime[i] - (-y[i] * y[i] + coupling(i) * left - 2.0 * right);
    }
    // RPAR, when given, holds the IRES to report: a value of −1.0 makes every call ask the caller
    // to stop. Without it *ires is left as it was.
    if (rpar) *ires = static_cast<long_int>(*rpar);
    return 0;
}

// tridiagonal_jacobian chooses its layout by these and not by IWM, so a test that uses it must set
// them to match its MatrixSetup before calling solve.
long_int jacobian_ml = 0, jacobian_mu = 0;  // band layout for the caller's JAC; dense when both −1

int tridiagonal_jacobian(double*, double* y, double*, double* pd, double* cj, double*, long_int* ipar)
{
    long_int n = *ipar;
    // For ML = MU = 1 the stride is 4 and the superdiagonal, diagonal and subdiagonal go to
    // 0-based rows 1, 2 and 3, the same layout as band_storage.
    auto put = [&](long_int i, long_int j, double value) {  // 1-based (i, j)
        if (jacobian_ml < 0) pd[(i - 1) + (j - 1) * n] = value;
        else pd[(i - j + jacobian_ml + jacobian_mu) + (j - 1) * (2 * jacobian_ml + jacobian_mu + 1)] = value;
    };
    for (long_int i = 1; i <= n; ++i) {
        // PD is dF/dy + CJ·dF/dy', and dF/dy' is the identity here, so CJ is added to the diagonal
        // alone. The signs are those of −f: −y² in f gives +2y.
        put(i, i, 2.0 * y[i - 1] + *cj);
        if (i > 1) put(i, i - 1, -coupling(i - 1));
        if (i < n) put(i, i + 1, 2.0);
    }
    return 0;
}

struct MatrixSetup {
    long_int neq;
    std::vector<double> y, yprime, delta, wt, e, wm;
    std::vector<long_int> iwm;
    double x = 0.3, cj = 20.0, h = 0.05, uround = dlamch_("P", 1);
    long_int ier = -1, ires = 0, ntemp;

    MatrixSetup(long_int n, long_int mtype, long_int ml = 0, long_int mu = 0)
        : neq(n), y(n), yprime(n), delta(n), wt(n, 1e-4), e(n), iwm(20 + n, 0)
    {
        long_int lenpd = (mtype <= 2) ? n * n : (2 * ml + mu + 1) * n;
        // A banded difference call perturbs every (ML + MU + 1)-th column at once, so at most this
        // many components of Y and of YPRIME need saving. For n = 9 and ML = MU = 1: LENPD = 36,
        // MSAVE = 4, 44 entries in all, and NTEMP = 37 is the 1-based start of the save area.
        long_int msave = n / (ml + mu + 1) + 1;
        wm.assign(lenpd + 2 * msave, 0.0);
        ntemp = lenpd + 1;
        iwm[0] = ml;
        iwm[1] = mu;
        iwm[3] = mtype;
        for (long_int i = 0; i < n; ++i) {
            y[i] = 1.0 + 0.2 * i;
            yprime[i] = 0.3 - 0.1 * i;
        }
        // DELTA must hold the residual at the unperturbed point, since the difference quotients
        // subtract it. This call also counts in residual_calls, which is why solve resets the
        // counter.
        tridiagonal_residual(&x, y.data(), yprime.data(), delta.data(), &ires, nullptr, &neq);
    }

    // PD⁻¹·b after evaluating and factorising PD; counts residual calls.
    std::vector<double> solve(std::vector<double> b, double* rpar = nullptr)
    {
        residual_calls = 0;
        DDAJAC(&neq, &x, y.data(), yprime.data(), delta.data(), &cj, &h, &ier, wt.data(), e.data(), wm.data(),
               iwm.data(), tridiagonal_residual, &ires, &uround, tridiagonal_jacobian, rpar, &neq, &ntemp);
        // Factors exist only if the residual succeeded and no pivot was zero; otherwise b comes
        // back unsolved.
        if (ier == 0 && ires == 0) DDASLV(&neq, b.data(), wm.data(), iwm.data());
        return b;
    }
};

TEST(IterationMatrix, DenseAndBandedFromJacOrDifferencesAgree)
{
    const long_int n = 9;
    std::vector<double> b(n);
    for (long_int i = 0; i < n; ++i) b[i] = std::sin(1.0 + i);

    jacobian_ml = jacobian_mu = -1;
    MatrixSetup dense_jac(n, 1);
    std::vector<double> reference = dense_jac.solve(b);
    EXPECT_EQ(residual_calls, 0);
    EXPECT_EQ(dense_jac.ier, 0);

    MatrixSetup dense_fd(n, 2);
    std::vector<double> from_dense_fd = dense_fd.solve(b);
    // One call for each perturbed column.
    EXPECT_EQ(residual_calls, n);

    jacobian_ml = jacobian_mu = 1;
    MatrixSetup band_jac(n, 4, 1, 1);
    std::vector<double> from_band_jac = band_jac.solve(b);
    EXPECT_EQ(residual_calls, 0);

    MatrixSetup band_fd(n, 5, 1, 1);
    std::vector<double> from_band_fd = band_fd.solve(b);
    // Columns three apart share no row of a tridiagonal matrix, so 1, 4, 7, then 2, 5, 8, then 3,
    // 6, 9 are perturbed together.
    EXPECT_EQ(residual_calls, 3);

    for (long_int i = 0; i < n; ++i) {
        // Both JAC variants hold the same entries and differ by rounding only. Differences carry a
        // truncation error of about the increment, hence 1e-6, but that error is the same in both
        // layouts, hence the tight 1e-13 between them.
        EXPECT_NEAR(from_band_jac[i], reference[i], 1e-14 * (1.0 + std::fabs(reference[i]))) << i;
        EXPECT_NEAR(from_dense_fd[i], reference[i], 1e-6 * (1.0 + std::fabs(reference[i]))) << i;
        EXPECT_NEAR(from_band_fd[i], from_dense_fd[i], 1e-13 * (1.0 + std::fabs(reference[i]))) << i;
    }
    // The perturbed components are restored.
    EXPECT_EQ(band_fd.y, MatrixSetup(n, 5, 1, 1).y);
    EXPECT_EQ(dense_fd.yprime, MatrixSetup(n, 2).yprime);
}

// Componentwise y' = cube of y: a diagonal matrix, which the banded
// factorisation with ML = MU = 0 leaves as it is.
int cubes(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int* ipar)
{
    for (long_int i = 0; i < *ipar; ++i) delta[i] = yprime[i] - y[i] * y[i] * y[i];
    return 0;
}

// Each banded difference quotient is (E(i) − DELTA(i))/DEL, divided, as the
// dense one is within rounding: multiplying by 1/DEL differs in the last bit
// for some of these components.
TEST(IterationMatrix, BandedDifferencesDivideByTheIncrement)
{
    // With ML = MU = 0 the matrix takes n entries and the save area two blocks of n/1 + 1.
    long_int n = 64, ier = -1, ires = 0, ntemp = n + 1;
    double x = 0.0, cj = 3.0, h = 0.1, uround = dlamch_("P", 1);
    std::vector<double> y(n), yprime(n, 0.5), delta(n), wt(n, 1e-6), e(n), wm(n + 2 * (n + 1));
    std::vector<long_int> iwm(20 + n, 0);
    iwm[3] = 5;  // banded by differences, ML = MU = 0
    for (long_int i = 0; i < n; ++i) y[i] = 0.7 + 0.013 * i;
    cubes(&x, y.data(), yprime.data(), delta.data(), &ires, nullptr, &n);
    DDAJAC(&n, &x, y.data(), yprime.data(), delta.data(), &cj, &h, &ier, wt.data(), e.data(), wm.data(), iwm.data(),
           cubes, &ires, &uround, nullptr, nullptr, &n, &ntemp);
    ASSERT_EQ(ier, 0);

    const double squr = std::sqrt(uround);
    long_int products_differ = 0;
    for (long_int i = 0; i < n; ++i) {
        // DDAJAC's own increment, rebuilt. It needs no sign here because H·YPRIME = 0.05 is
        // positive.
        double del = squr * std::max(std::fabs(y[i]), std::max(std::fabs(h * yprime[i]), std::fabs(wt[i])));
        // Keeps the change that y[i] really undergoes after rounding, so that the divisor matches
        // the perturbation exactly.
        del = (y[i] + del) - y[i];
        // DDAJAC perturbs all components in one call here, but no component of cubes depends on
        // another, so perturbing one at a time gives the same bits.
        std::vector<double> yp = y, ypp = yprime, perturbed(n);
        yp[i] += del;
        ypp[i] += cj * del;
        cubes(&x, yp.data(), ypp.data(), perturbed.data(), &ires, nullptr, &n);
        const double quotient = (perturbed[i] - delta[i]) / del;
        EXPECT_EQ(wm[i], quotient) << i;
        if ((perturbed[i] - delta[i]) * (1.0 / del) != quotient) ++products_differ;
    }
    // Shows that the exact comparison above can tell the two formulas apart for these values; if
    // none differed, the test would prove nothing.
    EXPECT_GT(products_differ, 0);
}

TEST(IterationMatrix, TridiagonalBandByDifferencesCostsThreeResiduals)
{
    for (long_int n : {3, 4, 10, 50}) {
        MatrixSetup band_fd(n, 5, 1, 1);
        band_fd.solve(std::vector<double>(n, 1.0));
        EXPECT_EQ(residual_calls, 3) << n;
    }
    // Wider bands cost ML + MU + 1, but never more than NEQ.
    MatrixSetup wide(6, 5, 2, 1);
    wide.solve(std::vector<double>(6, 1.0));
    EXPECT_EQ(residual_calls, 4);
    MatrixSetup full(2, 5, 1, 1);
    full.solve(std::vector<double>(2, 1.0));
    // ML + MU + 1 = 3 exceeds the two columns there are, so each column gets a call of its own.
    EXPECT_EQ(residual_calls, 2);
}

TEST(IterationMatrix, IncrementFollowsTheSignOfHTimesYprime)
{
    struct Case {
        double y, yprime, h, increment;  // increment in units of √UROUND
    };
    const double squr = std::sqrt(dlamch_("P", 1));
    const Case cases[] = {
        {0.0, 0.0, 0.05, 1e-4},    // only the weight counts: positive
        {0.0, 0.0, -0.05, 1e-4},   // H·YPRIME = −0.0 counts as positive
        {2.0, -1.0, 0.05, -2.0},   // |Y| dominates, H·YPRIME < 0
        {0.0, 100.0, 0.05, 5.0},   // |H·YPRIME| dominates
        {0.0, 100.0, -0.05, -5.0}, // backward in time
    };
    for (const Case& c : cases) {
        // The weight stays at the constructor's 1e-4, the increment of the first two cases. DELTA
        // still belongs to the constructor's Y, so only the perturbed Y is examined, not the
        // solution.
        MatrixSetup one(1, 2);
        one.y = {c.y};
        one.yprime = {c.yprime};
        one.h = c.h;
        one.solve({1.0});
        ASSERT_EQ(perturbed_y.size(), 1u);
        double increment = perturbed_y[0] - c.y;
        EXPECT_NEAR(increment, c.increment * squr, 1e-9 * std::fabs(c.increment * squr))
            << c.y << " " << c.yprime << " " << c.h;
    }
}

TEST(IterationMatrix, StopsAtOnceWhenTheResidualFails)
{
    for (long_int mtype : {2, 5}) {
        MatrixSetup setup(5, mtype, 1, 1);
        double stop = -1.0;
        setup.solve(std::vector<double>(5, 1.0), &stop);
        EXPECT_EQ(setup.ires, -1) << mtype;
        // IER started at −1, so 0 shows that a failed residual is reported through IRES alone and
        // not as a singular matrix.
        EXPECT_EQ(setup.ier, 0) << mtype;
        EXPECT_EQ(residual_calls, 1) << mtype;
    }
}

TEST(IterationMatrix, SingularMatrixIsReportedThroughIer)
{
    // CJ = −2·Y(1) makes the 1 × 1 iteration matrix zero.
    jacobian_ml = jacobian_mu = -1;
    MatrixSetup one(1, 1);
    // Y(1) is 1, so 2·1 + CJ = 0 exactly. This needs the matrix from JAC: a difference quotient of
    // y² is 2y plus the increment and would not cancel to zero.
    one.cj = -2.0 * one.y[0];
    one.solve({1.0});
    EXPECT_EQ(one.ier, 1);
}

}  // namespace
