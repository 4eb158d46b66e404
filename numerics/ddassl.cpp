// The numerical core of the DAE integrator: error weights and the weighted
// norm, interpolation from the modified divided differences, the iteration
// matrix (from JAC or by finite differences, dense or banded) with its
// solves, the consistent-derivative start-up and one BDF step.
//
//   make_step_terms                   the step's terms of small K and M, tabled
//   alphas_of_order                   ALPHAS of order K
//   one_over                          1/M
//   minus_one_over_next               -1/(K + 1)
//   DDAWTS                            error weights
//   scaled_root_mean_square           the weighted norm's general path
//   DDANRM                            weighted norm
//   DDATRP                            interpolation from the differences
//   DDAJAC                            iteration matrix and its factors
//   solve_with_factors                solve with those factors
//   DDASLV                            the same solve, for other callers
//   evaluate_residual                 one residual, counted
//   build_matrix                      one new iteration matrix, counted
//   newton_step                       one Newton correction and its tests
//   ddaini_start                      start-up: counters, start kept for retries
//   ddaini_predict                    start-up: backward-Euler prediction
//   ddaini_newton_iteration           start-up: damped Newton iteration
//   ddaini_check_nonnegative          start-up: negative components
//   ddaini_estimate_error             start-up: the attempt's error
//   ddaini_handle_failure             start-up: back to the start, smaller step
//   DDAINI                            consistent start-up, phase by phase
//   ddastp_start                      step: call start, method reset
//   ddastp_set_coefficients           step: coefficients for H and K
//   ddastp_check_matrix_age           step: matrix stale once CJ has moved
//   ddastp_scale_differences          step: differences to the new H, X moved
//   ddastp_predict                    step: prediction from the differences
//   ddastp_newton_iteration           step: new matrix if stale, Newton iteration
//   ddastp_predict_and_correct        step: both, redone with a new matrix
//   ddastp_check_nonnegative          step: negative components
//   ddastp_estimate_errors            step: error estimates at K, K - 1, K - 2
//   ddastp_choose_order               step: next order
//   ddastp_choose_step_size           step: next step size
//   ddastp_accept_step                step: counted, next order and step size
//   ddastp_update_differences         step: new differences
//   ddastp_restore_differences        step: differences of the last step back
//   ddastp_handle_error_test_failure  step: smaller H, lower K
//   ddastp_handle_corrector_failure   step: smaller H or give up
//   DDASTP                            one BDF step, phase by phase
//
// The driver (ddasrt.cpp) lays the vectors out in the caller's RWORK/IWORK
// and passes them here; nothing is allocated. IWM is the driver's IWORK:
// ML, MU, MAXORD, MTYPE and the counters live at fixed slots, the pivots
// from slot 21 on.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ddassl_routines.h"
#include "fortran_io.h"

namespace {
// Slots of IWORK that the routines here read and update.
constexpr long_int ml_slot = 1;
constexpr long_int mu_slot = 2;
constexpr long_int maxord_slot = 3;
constexpr long_int mtype_slot = 4;
constexpr long_int nst_slot = 11;
constexpr long_int nre_slot = 12;
constexpr long_int nje_slot = 13;
constexpr long_int netf_slot = 14;
constexpr long_int ncfn_slot = 15;
constexpr long_int pivot_slot = 21;

long_int solve_job = 0;

// The step's terms that depend on a small integer alone (the order K or the
// iteration count M, at most 5 in a step): ALPHAS = -(1/1 + 1/2 + ... + 1/K)
// summed in that order, 1/M and -1/(K + 1). They are computed once, by the
// compiler, with the operations the step would repeat on the same operands
// (IEEE division rounds the same at compile time as at run time).
constexpr long_int tabled_count = 5;

struct StepTerms {
    double alphas[tabled_count + 1];
    double one_over[tabled_count + 1];
    double minus_one_over_next[tabled_count + 1];
};

constexpr StepTerms make_step_terms()
{
    StepTerms t{};
    double sum = 0.0;
    for (long_int n = 1; n <= tabled_count; ++n) {
        sum -= 1.0 / n;
        t.alphas[n] = sum;
        t.one_over[n] = 1.0 / n;
        t.minus_one_over_next[n] = -1.0 / (n + 1);
    }
    return t;
}
constexpr StepTerms step_terms = make_step_terms();

double alphas_of_order(long_int k)
{
    if (k >= 1 && k <= tabled_count) return step_terms.alphas[k];
    double sum = 0.0;
    for (long_int n = 1; n <= k; ++n) sum -= 1.0 / n;
    return sum;
}

double one_over(long_int m) { return m >= 1 && m <= tabled_count ? step_terms.one_over[m] : 1.0 / m; }

double minus_one_over_next(long_int k)
{
    return k >= 1 && k <= tabled_count ? step_terms.minus_one_over_next[k] : -1.0 / (k + 1);
}
}

// DDAWTS: WT(i) = RTOL·|V(i)| + ATOL, scalar or per component.
int DDAWTS(long_int* neq, long_int* iwt, double* rtol, double* atol, double* v, double* wt)
{
    static long_int i;
    static double rtoli, atoli;
    auto RTOL = [&](long_int index) -> double& { return rtol[index - 1]; };
    auto ATOL = [&](long_int index) -> double& { return atol[index - 1]; };
    auto V = [&](long_int index) -> double& { return v[index - 1]; };
    auto WT = [&](long_int index) -> double& { return wt[index - 1]; };

    rtoli = RTOL(1);
    atoli = ATOL(1);
    for (i = 1; i <= *neq; ++i) {
        if (*iwt != 0) {
            rtoli = RTOL(i);
            atoli = ATOL(i);
        }
        WT(i) = rtoli * std::fabs(V(i)) + atoli;
    }
    return 0;
}

namespace {
// The weighted norm's general path, kept out of line so that the
// one-component case stays small enough to be inlined where it is taken.
[[gnu::noinline]] double scaled_root_mean_square(long_int* neq, double* v, double* wt)
{
    static long_int i;
    static double vmax, sum, ratio;
    auto V = [&](long_int index) -> double& { return v[index - 1]; };
    auto WT = [&](long_int index) -> double& { return wt[index - 1]; };

    // A NaN ratio makes the norm NaN, so that every test on it fails.
    vmax = 0.0;
    for (i = 1; i <= *neq; ++i) {
        ratio = std::fabs(V(i) / WT(i));
        if (std::isnan(ratio)) return ratio;
        vmax = std::max(vmax, ratio);
    }
    if (vmax <= 0.0) return 0.0;
    sum = 0.0;
    for (i = 1; i <= *neq; ++i) {
        ratio = (V(i) / WT(i)) / vmax;
        sum += ratio * ratio;
    }
    return vmax * std::sqrt(sum / *neq);
}
}  // namespace

// DDANRM: root-mean-square of V(i)/WT(i), scaled by the largest ratio first
// so that the squares stay in range.
double DDANRM(long_int* neq, double* v, double* wt)
{
    static double vmax;
    // One component: the scaled square is exactly 1, so the norm is the
    // ratio itself; zero, infinite and NaN ratios take the general path.
    if (*neq == 1) {
        vmax = std::fabs(v[0] / wt[0]);
        if (vmax > 0.0 && vmax <= std::numeric_limits<double>::max()) return vmax;
    }
    return scaled_root_mean_square(neq, v, wt);
}

// DDATRP: solution and derivative at XOUT from the polynomial of order KOLD
// held in PHI about X.
int DDATRP(double* x, double* xout, double* yout, double* ypout, long_int* neq, long_int* kold, double* phi,
           double* psi)
{
    static long_int i, j, koldp1;
    static double temp1, c, d, gamma;
    auto PHI = [&](long_int row, long_int column) -> double& { return phi[(row - 1) + (column - 1) * *neq]; };
    auto PSI = [&](long_int index) -> double& { return psi[index - 1]; };
    auto YOUT = [&](long_int index) -> double& { return yout[index - 1]; };
    auto YPOUT = [&](long_int index) -> double& { return ypout[index - 1]; };

    koldp1 = *kold + 1;
    temp1 = *xout - *x;
    for (i = 1; i <= *neq; ++i) {
        YOUT(i) = PHI(i, 1);
        YPOUT(i) = 0.0;
    }
    c = 1.0;
    d = 0.0;
    gamma = temp1 / PSI(1);
    for (j = 2; j <= koldp1; ++j) {
        d = d * gamma + c / PSI(j - 1);
        c = c * gamma;
        gamma = (temp1 + PSI(j - 1)) / PSI(j);
        for (i = 1; i <= *neq; ++i) {
            YOUT(i) += c * PHI(i, j);
            YPOUT(i) += d * PHI(i, j);
        }
    }
    return 0;
}

// DDAJAC: PD = dF/dY + CJ·dF/dY' into WM, then its LU factors. DELTA holds
// F at (X, Y, YPRIME); E is scratch for the perturbed residuals.
int DDAJAC(long_int* neq, double* x, double* y, double* yprime, double* delta, double* cj, double* h, long_int* ier,
           double* wt, double* e, double* wm, long_int* iwm, DDASRT_RES res, long_int* ires, double* uround,
           DDASRT_JAC jac, double* rpar, long_int* ipar, long_int* ntemp)
{
    static long_int i, j, k, l, n, mtype, ml, mu, mband, mba, meband, msave, isave, ipsave, lenpd, band_rows;
    static double squr, del, delinv, ysave, ypsave;
    auto IWM = [&](long_int slot) -> long_int& { return iwm[slot - 1]; };
    auto WM = [&](long_int position) -> double& { return wm[position - 1]; };
    auto Y = [&](long_int index) -> double& { return y[index - 1]; };
    auto YPRIME = [&](long_int index) -> double& { return yprime[index - 1]; };
    auto DELTA = [&](long_int index) -> double& { return delta[index - 1]; };
    auto E = [&](long_int index) -> double& { return e[index - 1]; };
    auto WT = [&](long_int index) -> double& { return wt[index - 1]; };
    auto PD = [&](long_int row, long_int column) -> double& { return wm[(row - 1) + (column - 1) * *neq]; };
    // A finite-difference increment for component c that Y(c) + increment
    // represents exactly, signed like H·YPRIME(c).
    auto increment = [&](long_int c) {
        double step = squr * std::max(std::fabs(Y(c)), std::max(std::fabs(*h * YPRIME(c)), std::fabs(WT(c))));
        step = fortran_sign(step, *h * YPRIME(c));
        return (Y(c) + step) - Y(c);
    };

    *ier = 0;
    mtype = IWM(mtype_slot);
    ml = IWM(ml_slot);
    mu = IWM(mu_slot);
    band_rows = 2 * ml + mu + 1;
    switch (mtype) {
    case 1:
        // Dense matrix from the caller.
        lenpd = *neq * *neq;
        for (i = 1; i <= lenpd; ++i) WM(i) = 0.0;
        jac(x, y, yprime, wm, cj, rpar, ipar);
        DGEFA(wm, neq, neq, &IWM(pivot_slot), ier);
        break;
    case 2:
        // Dense matrix by finite differences, one residual per column.
        *ires = 0;
        squr = std::sqrt(*uround);
        for (i = 1; i <= *neq; ++i) {
            del = increment(i);
            ysave = Y(i);
            ypsave = YPRIME(i);
            Y(i) += del;
            YPRIME(i) += *cj * del;
            res(x, y, yprime, e, ires, rpar, ipar);
            if (*ires < 0) return 0;
            delinv = 1.0 / del;
            for (l = 1; l <= *neq; ++l) PD(l, i) = (E(l) - DELTA(l)) * delinv;
            Y(i) = ysave;
            YPRIME(i) = ypsave;
        }
        DGEFA(wm, neq, neq, &IWM(pivot_slot), ier);
        break;
    case 4:
        // Banded matrix from the caller.
        lenpd = band_rows * *neq;
        for (i = 1; i <= lenpd; ++i) WM(i) = 0.0;
        jac(x, y, yprime, wm, cj, rpar, ipar);
        DGBFA(wm, &band_rows, neq, &IWM(ml_slot), &IWM(mu_slot), &IWM(pivot_slot), ier);
        break;
    case 5:
        // Banded matrix by finite differences: columns MBAND apart share no
        // row of the band, so one residual serves a whole group of them.
        mband = ml + mu + 1;
        mba = std::min(mband, *neq);
        meband = mband + ml;
        msave = *neq / mband + 1;
        isave = *ntemp - 1;
        ipsave = isave + msave;
        *ires = 0;
        squr = std::sqrt(*uround);
        for (j = 1; j <= mba; ++j) {
            for (n = j; n <= *neq; n += mband) {
                k = (n - j) / mband + 1;
                WM(isave + k) = Y(n);
                WM(ipsave + k) = YPRIME(n);
                del = increment(n);
                Y(n) += del;
                YPRIME(n) += *cj * del;
            }
            res(x, y, yprime, e, ires, rpar, ipar);
            if (*ires < 0) return 0;
            for (n = j; n <= *neq; n += mband) {
                k = (n - j) / mband + 1;
                Y(n) = WM(isave + k);
                YPRIME(n) = WM(ipsave + k);
                del = increment(n);
                for (i = std::max<long_int>(1, n - mu); i <= std::min(*neq, n + ml); ++i)
                    WM(n * (meband - 1) - ml + i) = (E(i) - DELTA(i)) / del;
            }
        }
        DGBFA(wm, &band_rows, neq, &IWM(ml_slot), &IWM(mu_slot), &IWM(pivot_slot), ier);
        break;
    default:
        break;
    }
    return 0;
}

namespace {
// The solve of DDASLV, inlined where the Newton iteration of DDASTP calls it
// at every iteration: the call itself was a fifth of its cost.
[[gnu::always_inline]] inline void solve_with_factors(long_int* neq, double* delta, double* wm, long_int* iwm)
{
    static long_int band_rows;
    auto IWM = [&](long_int slot) -> long_int& { return iwm[slot - 1]; };

    switch (IWM(mtype_slot)) {
    case 1:
    case 2:
        DGESL(wm, neq, neq, &IWM(pivot_slot), delta, &solve_job);
        break;
    case 4:
    case 5:
        band_rows = 2 * IWM(ml_slot) + IWM(mu_slot) + 1;
        DGBSL(wm, &band_rows, neq, &IWM(ml_slot), &IWM(mu_slot), &IWM(pivot_slot), delta, &solve_job);
        break;
    default:
        break;
    }
}
}  // namespace

// DDASLV: DELTA := PD⁻¹·DELTA with the factors left by DDAJAC.
int DDASLV(long_int* neq, double* delta, double* wm, long_int* iwm)
{
    solve_with_factors(neq, delta, wm, iwm);
    return 0;
}

namespace {
// What DDAINI and DDASTP both take: the residual and its matrix, the
// solution at X and the corrector's work arrays, with a 1-based accessor per
// array for every phase of the two routines.
struct CorrectorArguments {
    double* x;
    double* y;
    double* yprime;
    long_int* neq;
    DDASRT_RES res;
    DDASRT_JAC jac;
    double* h;
    double* wt;
    long_int* idid;
    double* rpar;
    long_int* ipar;
    double* phi;
    double* delta;
    double* e;
    double* wm;
    long_int* iwm;
    double* hmin;
    double* uround;
    long_int* nonneg;
    long_int* ntemp;

    long_int& IWM(long_int slot) const { return iwm[slot - 1]; }
    double& PHI(long_int row, long_int column) const { return phi[(row - 1) + (column - 1) * *neq]; }
    double& Y(long_int index) const { return y[index - 1]; }
    double& YPRIME(long_int index) const { return yprime[index - 1]; }
    double& DELTA(long_int index) const { return delta[index - 1]; }
    double& E(long_int index) const { return e[index - 1]; }
    // The weighted norm with the error weights.
    double norm(double* v) const { return DDANRM(neq, v, wt); }
};

// The static working variables of the Newton step: the index of the vector
// loops, the iteration count M, the norms of this correction and of the
// first, and the rate of convergence. DDAINI's and DDASTP's variables below
// extend them, so that both routines share these through the step.
//
// In these structs the members are static, so that each stays a variable of
// its own whose address goes nowhere but into inlined code (each routine's
// IRES and IER aside, which go to RES and DDAJAC): no array argument can
// alias it, and the compiler keeps the values in registers. As fields of one
// object handed to the phases they cost the example 1.6 % more instructions.
struct NewtonVariables {
    inline static long_int i, m;
    inline static double delnrm, oldnrm, rate;
};

// One more residual at X, Y, YPRIME into DELTA, counted in NRE; false where
// RES reports a failure or asks to stop (IRES < 0).
[[gnu::always_inline]] inline bool evaluate_residual(const CorrectorArguments& a, long_int* ires)
{
    a.IWM(nre_slot) += 1;
    *ires = 0;
    a.res(a.x, a.y, a.yprime, a.delta, ires, a.rpar, a.ipar);
    return *ires >= 0;
}

// A new iteration matrix for CJ at X, Y, YPRIME, counted in NJE; JCALC = 0
// marks it as one of this attempt.
[[gnu::always_inline]] inline void build_matrix(const CorrectorArguments& a, long_int* jcalc, double* cj,
                                                long_int* ier, long_int* ires)
{
    a.IWM(nje_slot) += 1;
    *jcalc = 0;
    DDAJAC(a.neq, a.x, a.y, a.yprime, a.delta, cj, a.h, ier, a.wt, a.e, a.wm, a.iwm, a.res, ires, a.uround, a.jac,
           a.rpar, a.ipar, a.ntemp);
}

// The Newton step of DDAINI and DDASTP. DELTA, the residual, is scaled by
// SCALE and solved with the factored matrix (DDASLV, inlined), and the
// correction is taken from Y, times CJ from YPRIME and, where SUM_INTO_E,
// from E, which then sums the corrections. True where the iteration ends:
// it has converged when the correction is tiny against SOLUTION_NORM or
// small enough for the rate S, which from the second correction on is the
// one observed; it does not converge when that rate exceeds 0.9 or after
// MAX_ITERATIONS corrections, and then sets the caller's own flag, FLAG to
// FLAG_VALUE (DDAINI fails the attempt, DDASTP asks for a redo). Setting
// the flag here, not returning a third outcome for the caller to test,
// leaves the step the code it had inline (1 % fewer instructions).
[[gnu::always_inline]] inline bool newton_step(const CorrectorArguments& a, NewtonVariables& v, double* cj,
                                               const double* scale, bool sum_into_e, const double* solution_norm,
                                               double* s, long_int max_iterations, bool* flag, bool flag_value)
{
    for (v.i = 1; v.i <= *a.neq; ++v.i) a.DELTA(v.i) *= *scale;
    solve_with_factors(a.neq, a.delta, a.wm, a.iwm);
    for (v.i = 1; v.i <= *a.neq; ++v.i) {
        a.Y(v.i) -= a.DELTA(v.i);
        if (sum_into_e) a.E(v.i) -= a.DELTA(v.i);
        a.YPRIME(v.i) -= *cj * a.DELTA(v.i);
    }

    // Convergence: tiny correction, or small enough for the rate.
    v.delnrm = a.norm(a.delta);
    if (v.delnrm <= 100.0 * *a.uround * *solution_norm) return true;
    if (v.m > 0) {
        v.rate = fortran_power_of_reciprocal(v.delnrm / v.oldnrm, v.m, one_over(v.m));
        if (!(v.rate <= 0.9)) {  // also a NaN rate
            *flag = flag_value;
            return true;
        }
        *s = v.rate / (1.0 - v.rate);
    } else {
        v.oldnrm = v.delnrm;
    }
    if (*s * v.delnrm <= 0.33) return true;
    ++v.m;
    if (v.m >= max_iterations) {
        *flag = flag_value;
        return true;
    }
    return false;
}

// DDAINI's static working variables beyond the Newton step's, shared by its
// phases.
struct StartVariables : NewtonVariables {
    inline static long_int jcalc, nef, ncf, nsf, ier, ires;
    inline static bool convgd, retry;
    inline static double xold, ynorm, cj, s, err, r;
};
StartVariables start_variables;

// Start of the call: the counters cleared, the starting values kept for the
// retries.
void ddaini_start(const CorrectorArguments& a, StartVariables& v)
{
    *a.idid = 1;
    v.nef = v.ncf = v.nsf = 0;
    v.ier = 0;
    v.ires = 0;
    v.xold = *a.x;
    v.ynorm = a.norm(a.y);
    for (v.i = 1; v.i <= *a.neq; ++v.i) {
        a.PHI(v.i, 1) = a.Y(v.i);
        a.PHI(v.i, 2) = a.YPRIME(v.i);
    }
}

// One backward-Euler attempt with step H, always with a fresh matrix; the
// prediction follows YPRIME.
void ddaini_predict(const CorrectorArguments& a, StartVariables& v)
{
    v.cj = 1.0 / *a.h;
    *a.x += *a.h;
    for (v.i = 1; v.i <= *a.neq; ++v.i) a.Y(v.i) += *a.h * a.YPRIME(v.i);
    v.jcalc = -1;
    v.m = 0;
    v.convgd = true;
}

// Damped Newton iteration, with a new matrix at the start and after every
// fifth correction. A failed residual or matrix, or a correction that does
// not converge, fails the attempt (CONVGD false).
void ddaini_newton_iteration(const CorrectorArguments& a, StartVariables& v)
{
    constexpr long_int max_iterations = 10;
    constexpr long_int iterations_per_matrix = 5;
    static constexpr double damping = 0.75;  // static: the step reads its scale by address
    constexpr double fresh_matrix_rate = 1.0e6;

    for (;;) {
        if (!evaluate_residual(a, &v.ires)) {
            v.convgd = false;
            return;
        }
        if (v.jcalc == -1) {
            build_matrix(a, &v.jcalc, &v.cj, &v.ier, &v.ires);
            v.s = fresh_matrix_rate;
            if (v.ires < 0 || v.ier != 0) {
                v.convgd = false;
                return;
            }
            v.nsf = 0;
        }
        // The damped correction; one that does not converge fails the attempt.
        if (newton_step(a, v, &v.cj, &damping, false, &v.ynorm, &v.s, max_iterations, &v.convgd, false)) return;
        if (v.m % iterations_per_matrix == 0) v.jcalc = -1;
    }
}

// Converged with non-negativity asked for: negative components that are
// small in the norm are corrected to zero, larger ones fail the attempt.
void ddaini_check_nonnegative(const CorrectorArguments& a, StartVariables& v)
{
    for (v.i = 1; v.i <= *a.neq; ++v.i) a.DELTA(v.i) = std::min(a.Y(v.i), 0.0);
    if (!(a.norm(a.delta) <= 0.33)) v.convgd = false;
    else
        for (v.i = 1; v.i <= *a.neq; ++v.i) {
            a.Y(v.i) -= a.DELTA(v.i);
            a.YPRIME(v.i) -= v.cj * a.DELTA(v.i);
        }
}

// The error of the attempt: the change of Y against its start.
void ddaini_estimate_error(const CorrectorArguments& a, StartVariables& v)
{
    for (v.i = 1; v.i <= *a.neq; ++v.i) a.E(v.i) = a.Y(v.i) - a.PHI(v.i, 1);
    v.err = a.norm(a.e);
}

// Failed attempt: back to the start, then a smaller step, or no retry
// (RETRY false) after too many failures, below HMIN or on a stop request.
void ddaini_handle_failure(const CorrectorArguments& a, StartVariables& v)
{
    *a.x = v.xold;
    for (v.i = 1; v.i <= *a.neq; ++v.i) {
        a.Y(v.i) = a.PHI(v.i, 1);
        a.YPRIME(v.i) = a.PHI(v.i, 2);
    }
    if (v.convgd) {
        ++v.nef;
        v.r = 0.9 / (2.0 * v.err + 0.0001);
        v.r = std::max(0.1, std::min(0.5, v.r));
        *a.h *= v.r;
        v.retry = std::fabs(*a.h) >= *a.hmin && v.nef < 10;
    } else if (v.ier != 0) {
        ++v.nsf;
        *a.h *= 0.25;
        v.retry = v.nsf < 3 && std::fabs(*a.h) >= *a.hmin;
    } else if (v.ires <= -2) {
        v.retry = false;
    } else {
        ++v.ncf;
        *a.h *= 0.25;
        v.retry = v.ncf < 10 && std::fabs(*a.h) >= *a.hmin;
    }
}
}  // namespace

// DDAINI: a consistent YPRIME (and algebraic components of Y) at the start,
// found by damped backward-Euler steps from X; on success X, Y and YPRIME
// describe the point X + H and H is the step that succeeded. It runs once a
// problem and stays out of line: inlined into the driver, it takes the room
// in which the driver inlines DDASTP (4.4 % more instructions).
[[gnu::noinline]] int DDAINI(double* x, double* y, double* yprime, long_int* neq, DDASRT_RES res, DDASRT_JAC jac,
                             double* h, double* wt, long_int* idid, double* rpar, long_int* ipar, double* phi,
                             double* delta, double* e, double* wm, long_int* iwm, double* hmin, double* uround,
                             long_int* nonneg, long_int* ntemp)
{
    const CorrectorArguments a{x, y, yprime, neq, res, jac, h, wt, idid, rpar,
                               ipar, phi, delta, e, wm, iwm, hmin, uround, nonneg, ntemp};
    StartVariables& v = start_variables;

    ddaini_start(a, v);
    for (;;) {
        ddaini_predict(a, v);
        ddaini_newton_iteration(a, v);
        if (v.convgd && *nonneg != 0) ddaini_check_nonnegative(a, v);
        if (v.convgd) {
            ddaini_estimate_error(a, v);
            if (v.err <= 1.0) return 0;
        }
        ddaini_handle_failure(a, v);
        if (!v.retry) {
            *idid = -12;
            return 0;
        }
    }
}

namespace {
// DDASTP's further arguments: the method's coefficients, and what it keeps
// from step to step (order, step sizes, matrix state, phase).
struct StepArguments : CorrectorArguments {
    long_int* jstart;
    double* alpha;
    double* beta;
    double* gamma;
    double* psi;
    double* sigma;
    double* cj;
    double* cjold;
    double* hold;
    double* s;
    long_int* iphase;
    long_int* jcalc;
    long_int* k;
    long_int* kold;
    long_int* ns;

    double& ALPHA(long_int index) const { return alpha[index - 1]; }
    double& BETA(long_int index) const { return beta[index - 1]; }
    double& GAMMA(long_int index) const { return gamma[index - 1]; }
    double& PSI(long_int index) const { return psi[index - 1]; }
    double& SIGMA(long_int index) const { return sigma[index - 1]; }
    // A retry needs a step of at least HMIN that still moves X: HMIN
    // underflows to 0 near the smallest doubles, and so would H.
    bool too_small() const { return !(std::fabs(*h) >= *hmin) || *x + *h == *x; }
};

// DDASTP's static working variables beyond the Newton step's; each phase of
// the step reads what the phases before it set.
//
// Every phase is always inlined: the step stays one function, which the
// driver inlines, and the arguments' struct stays in registers. A phase out
// of line, even a rare one, takes that struct into memory and every access
// of the step with it (4 % more instructions), or keeps the driver from
// inlining DDASTP (4.6 % more).
struct StepVariables : NewtonVariables {
    inline static long_int j, kp1, kp2, km1, nsp1, knew, kdiff, ncf, nef, nsf, ier, ires;
    inline static bool convgd, redo;
    inline static double xold, alphas, alpha0, cjlast, ck, pnorm, enorm, erk, terk, est, erkm1, terkm1, erkm2,
        terkm2, erkp1, terkp1, err, r, temp1, temp2, cjratio;
};
StepVariables step_variables;

// Start of the call; the first step of a problem also resets the method.
[[gnu::always_inline]] inline void ddastp_start(const StepArguments& a, StepVariables& v)
{
    *a.idid = 1;
    v.xold = *a.x;
    v.ncf = v.nsf = v.nef = 0;
    v.ier = 0;
    v.ires = 0;
    if (*a.jstart == 0) {
        a.IWM(netf_slot) = 0;
        a.IWM(ncfn_slot) = 0;
        *a.k = 1;
        *a.kold = 0;
        *a.hold = 0.0;
        *a.jstart = 1;
        a.PSI(1) = *a.h;
        *a.cjold = 1.0 / *a.h;
        *a.cj = *a.cjold;
        *a.s = 100.0;
        *a.jcalc = -1;
        *a.iphase = 0;
        *a.ns = 0;
    }
}

// Coefficients of the formula for this H and K; those that depend on the
// past step sizes are recomputed only until H and K have been constant for
// K + 1 steps.
[[gnu::always_inline]] inline void ddastp_set_coefficients(const StepArguments& a, StepVariables& v)
{
    v.kp1 = *a.k + 1;
    v.kp2 = *a.k + 2;
    v.km1 = *a.k - 1;
    v.xold = *a.x;
    if (*a.h != *a.hold || *a.k != *a.kold) *a.ns = 0;
    *a.ns = std::min(*a.ns + 1, *a.kold + 2);
    v.nsp1 = *a.ns + 1;
    if (v.kp1 >= *a.ns) {
        a.BETA(1) = 1.0;
        a.ALPHA(1) = 1.0;
        a.SIGMA(1) = 1.0;
        a.GAMMA(1) = 0.0;
        v.temp1 = *a.h;
        for (v.i = 2; v.i <= v.kp1; ++v.i) {
            v.temp2 = a.PSI(v.i - 1);
            a.PSI(v.i - 1) = v.temp1;
            a.BETA(v.i) = a.BETA(v.i - 1) * a.PSI(v.i - 1) / v.temp2;
            v.temp1 = v.temp2 + *a.h;
            a.ALPHA(v.i) = *a.h / v.temp1;
            a.SIGMA(v.i) = (v.i - 1) * a.SIGMA(v.i - 1) * a.ALPHA(v.i);
            a.GAMMA(v.i) = a.GAMMA(v.i - 1) + a.ALPHA(v.i - 1) / *a.h;
        }
        a.PSI(v.kp1) = v.temp1;
    }
    v.alphas = alphas_of_order(*a.k);
    v.alpha0 = 0.0;
    for (v.i = 1; v.i <= *a.k; ++v.i) v.alpha0 -= a.ALPHA(v.i);
    v.cjlast = *a.cj;
    *a.cj = -v.alphas / *a.h;
    v.ck = std::max(std::fabs(a.ALPHA(v.kp1) + v.alphas - v.alpha0), a.ALPHA(v.kp1));
}

// Keep the old matrix only while CJ stays near the CJ it was built for.
[[gnu::always_inline]] inline void ddastp_check_matrix_age(const StepArguments& a, StepVariables& v)
{
    constexpr double xrate = 0.25;

    v.temp1 = (1.0 - xrate) / (1.0 + xrate);
    v.temp2 = 1.0 / v.temp1;
    v.cjratio = *a.cj / *a.cjold;
    if (!(v.cjratio >= v.temp1 && v.cjratio <= v.temp2)) *a.jcalc = -1;  // also a NaN ratio
    if (*a.cj != v.cjlast) *a.s = 100.0;
}

// The differences rescaled to the new step size, and X moved by H.
[[gnu::always_inline]] inline void ddastp_scale_differences(const StepArguments& a, StepVariables& v)
{
    if (v.kp1 >= v.nsp1)
        for (v.j = v.nsp1; v.j <= v.kp1; ++v.j)
            for (v.i = 1; v.i <= *a.neq; ++v.i) a.PHI(v.i, v.j) *= a.BETA(v.j);
    *a.x += *a.h;
}

// Prediction of Y and YPRIME at the new X from the differences. Component by
// component, the sums in the same order of columns: they stay in registers
// instead of going through Y and YPRIME.
[[gnu::always_inline]] inline void ddastp_predict(const StepArguments& a, StepVariables& v)
{
    for (v.i = 1; v.i <= *a.neq; ++v.i) {
        double value = a.PHI(v.i, 1), slope = 0.0;
        for (v.j = 2; v.j <= v.kp1; ++v.j) {
            value += a.PHI(v.i, v.j);
            slope += a.GAMMA(v.j) * a.PHI(v.i, v.j);
        }
        a.Y(v.i) = value;
        a.YPRIME(v.i) = slope;
    }
    v.pnorm = a.norm(a.y);
}

// The corrector's Newton iteration from the prediction, with a new matrix
// first where the old one is stale; E sums the corrections. It fails
// (CONVGD false) on a failed residual or matrix, and asks for a redo (REDO)
// when it does not converge.
[[gnu::always_inline]] inline void ddastp_newton_iteration(const StepArguments& a, StepVariables& v)
{
    constexpr long_int max_iterations = 4;

    v.convgd = true;
    v.m = 0;
    if (!evaluate_residual(a, &v.ires)) {
        v.convgd = false;
        return;
    }
    if (*a.jcalc == -1) {
        build_matrix(a, a.jcalc, a.cj, &v.ier, &v.ires);
        *a.cjold = *a.cj;
        v.cjratio = *a.cj / *a.cjold;
        *a.s = 100.0;
        if (v.ires < 0 || v.ier != 0) {
            v.convgd = false;
            return;
        }
        v.nsf = 0;
    }
    for (v.i = 1; v.i <= *a.neq; ++v.i) a.E(v.i) = 0.0;

    // The scaling of every Newton correction for a matrix built with
    // CJOLD; neither changes during the iteration.
    v.temp1 = 2.0 / (1.0 + v.cjratio);
    for (;;) {
        // E sums the corrections; one that does not converge asks for a redo.
        if (newton_step(a, v, a.cj, &v.temp1, true, &v.pnorm, a.s, max_iterations, &v.redo, true)) return;
        if (!evaluate_residual(a, &v.ires)) {
            v.convgd = false;
            return;
        }
    }
}

// Predict and correct; a stale matrix that stops converging is rebuilt and
// the attempt redone without counting a failure.
[[gnu::always_inline]] inline void ddastp_predict_and_correct(const StepArguments& a, StepVariables& v)
{
    do {
        v.redo = false;
        ddastp_predict(a, v);
        ddastp_newton_iteration(a, v);
        if (v.redo) {
            // Not converging: only a matrix from an earlier attempt is
            // worth rebuilding; one from this attempt is a failure.
            if (*a.jcalc == 0) {
                v.convgd = false;
                v.redo = false;
            } else {
                *a.jcalc = -1;
            }
        }
    } while (v.redo);
}

// Corrections that make Y negative count against convergence.
[[gnu::always_inline]] inline void ddastp_check_nonnegative(const StepArguments& a, StepVariables& v)
{
    for (v.i = 1; v.i <= *a.neq; ++v.i) a.DELTA(v.i) = std::min(a.Y(v.i), 0.0);
    if (!(a.norm(a.delta) <= 0.33)) v.convgd = false;
    else
        for (v.i = 1; v.i <= *a.neq; ++v.i) a.E(v.i) -= a.DELTA(v.i);
}

// Local error estimates at orders K, K − 1 and K − 2, the order KNEW they
// suggest, and the error ERR that decides the step.
[[gnu::always_inline]] inline void ddastp_estimate_errors(const StepArguments& a, StepVariables& v)
{
    v.enorm = a.norm(a.e);
    v.erk = a.SIGMA(*a.k + 1) * v.enorm;
    v.terk = (*a.k + 1) * v.erk;
    v.est = v.erk;
    v.knew = *a.k;
    if (*a.k > 1) {
        for (v.i = 1; v.i <= *a.neq; ++v.i) a.DELTA(v.i) = a.PHI(v.i, v.kp1) + a.E(v.i);
        v.erkm1 = a.SIGMA(*a.k) * a.norm(a.delta);
        v.terkm1 = *a.k * v.erkm1;
        if (*a.k > 2) {
            for (v.i = 1; v.i <= *a.neq; ++v.i) a.DELTA(v.i) = a.PHI(v.i, *a.k) + a.DELTA(v.i);
            v.erkm2 = a.SIGMA(*a.k - 1) * a.norm(a.delta);
            v.terkm2 = (*a.k - 1) * v.erkm2;
            if (std::max(v.terkm1, v.terkm2) <= v.terk) {
                v.knew = v.km1;
                v.est = v.erkm1;
            }
        } else if (v.terkm1 <= 0.5 * v.terk) {
            v.knew = v.km1;
            v.est = v.erkm1;
        }
    }
    v.err = v.ck * v.enorm;
}

// The order for the next step, past the start phase: lower where the
// estimates ask for it, or one up where the error at K + 1 is the smallest.
[[gnu::always_inline]] inline void ddastp_choose_order(const StepArguments& a, StepVariables& v)
{
    if (v.knew == v.km1) {
        *a.k = v.km1;
        v.est = v.erkm1;
    } else if (!(*a.k == a.IWM(maxord_slot) || v.kp1 >= *a.ns || v.kdiff == 1)) {
        for (v.i = 1; v.i <= *a.neq; ++v.i) a.DELTA(v.i) = a.E(v.i) - a.PHI(v.i, v.kp2);
        v.erkp1 = (1.0 / (*a.k + 2)) * a.norm(a.delta);
        v.terkp1 = (*a.k + 2) * v.erkp1;
        if (*a.k == 1) {
            if (v.terkp1 < 0.5 * v.terk) {
                *a.k = 2;
                v.est = v.erkp1;
            }
        } else if (v.terkm1 <= std::min(v.terk, v.terkp1)) {
            *a.k = v.km1;
            v.est = v.erkm1;
        } else if (!(v.terkp1 >= v.terk || *a.k == a.IWM(maxord_slot))) {
            *a.k += 1;
            v.est = v.erkp1;
        }
    }
}

// The step size for the next step from the estimate at the new order. H
// changes only for R >= 2 (doubled) or R <= 1 (by R): most steps keep H, and
// then R itself is not needed.
[[gnu::always_inline]] inline void ddastp_choose_step_size(const StepArguments& a, StepVariables& v)
{
    const double base = 2.0 * v.est + 0.0001;
    switch (reciprocal_power_side(base, *a.k)) {
    case PowerSide::above_two:
        *a.h *= 2.0;
        break;
    case PowerSide::between_one_and_two:
        break;
    case PowerSide::undecided:
        v.r = fortran_power(base, minus_one_over_next(*a.k));
        if (v.r >= 2.0) {
            *a.h *= 2.0;
        } else if (v.r <= 1.0) {
            v.r = std::max(0.5, std::min(0.9, v.r));
            *a.h *= v.r;
        }
        break;
    }
}

// Accepted: the step is counted, then the next order and step size; in the
// start phase both go up until the order drops or reaches MAXORD.
[[gnu::always_inline]] inline void ddastp_accept_step(const StepArguments& a, StepVariables& v)
{
    *a.idid = 1;
    a.IWM(nst_slot) += 1;
    v.kdiff = *a.k - *a.kold;
    *a.kold = *a.k;
    *a.hold = *a.h;
    if (v.knew == v.km1 || *a.k == a.IWM(maxord_slot)) *a.iphase = 1;
    if (*a.iphase == 0) {
        *a.k += 1;
        *a.h *= 2.0;
    } else {
        ddastp_choose_order(a, v);
        ddastp_choose_step_size(a, v);
    }
}

// New differences: PHI(·, 1) becomes the solution at X.
[[gnu::always_inline]] inline void ddastp_update_differences(const StepArguments& a, StepVariables& v)
{
    if (*a.kold != a.IWM(maxord_slot))
        for (v.i = 1; v.i <= *a.neq; ++v.i) a.PHI(v.i, v.kp2) = a.E(v.i);
    // PHI(·, KP1) += E, then PHI(·, j) += PHI(·, j + 1) from j = KP1 − 1
    // down to 1, component by component.
    for (v.i = 1; v.i <= *a.neq; ++v.i) {
        double above = a.PHI(v.i, v.kp1) += a.E(v.i);
        for (v.j = v.kp1 - 1; v.j >= 1; --v.j) above = a.PHI(v.i, v.j) += above;
    }
}

// Failed attempt: restore the differences of the last accepted step.
[[gnu::always_inline]] inline void ddastp_restore_differences(const StepArguments& a, StepVariables& v)
{
    *a.iphase = 1;
    *a.x = v.xold;
    if (v.kp1 >= v.nsp1)
        for (v.j = v.nsp1; v.j <= v.kp1; ++v.j)
            for (v.i = 1; v.i <= *a.neq; ++v.i) a.PHI(v.i, v.j) /= a.BETA(v.j);
    for (v.i = 2; v.i <= v.kp1; ++v.i) a.PSI(v.i - 1) = a.PSI(v.i) - *a.h;
}

// Error-test failure: smaller step, lower order after repeats.
[[gnu::always_inline]] inline void ddastp_handle_error_test_failure(const StepArguments& a, StepVariables& v)
{
    ++v.nef;
    a.IWM(netf_slot) += 1;
    if (v.nef == 1) {
        *a.k = v.knew;
        v.r = 0.9 * fortran_power(2.0 * v.est + 0.0001, minus_one_over_next(*a.k));
        v.r = std::max(0.25, std::min(0.9, v.r));
        *a.h *= v.r;
    } else if (v.nef == 2) {
        *a.k = v.knew;
        *a.h *= 0.25;
    } else {
        *a.k = 1;
        *a.h *= 0.25;
    }
    if (a.too_small()) *a.idid = -6;
}

// Corrector failure: singular matrix, stop request or divergence.
[[gnu::always_inline]] inline void ddastp_handle_corrector_failure(const StepArguments& a, StepVariables& v)
{
    a.IWM(ncfn_slot) += 1;
    if (v.ier != 0) {
        ++v.nsf;
        *a.h *= 0.25;
        if (!(v.nsf < 3) || a.too_small()) *a.idid = -8;
    } else if (v.ires <= -2) {
        *a.idid = -11;
    } else {
        ++v.ncf;
        *a.h *= 0.25;
        if (!(v.ncf < 10) || a.too_small()) {
            *a.idid = -7;
            if (v.ires < 0) *a.idid = -10;
            if (v.nef >= 3) *a.idid = -9;
        }
    }
}
}  // namespace

// DDASTP: one step of the fixed-leading-coefficient BDF method from X, with
// retries at smaller steps until it succeeds or fails for good.
int DDASTP(double* x, double* y, double* yprime, long_int* neq, DDASRT_RES res, DDASRT_JAC jac, double* h,
           double* wt, long_int* jstart, long_int* idid, double* rpar, long_int* ipar, double* phi, double* delta,
           double* e, double* wm, long_int* iwm, double* alpha, double* beta, double* gamma, double* psi,
           double* sigma, double* cj, double* cjold, double* hold, double* s, double* hmin, double* uround,
           long_int* iphase, long_int* jcalc, long_int* k, long_int* kold, long_int* ns, long_int* nonneg,
           long_int* ntemp)
{
    const StepArguments a{{x, y, yprime, neq, res, jac, h, wt, idid, rpar, ipar, phi, delta, e, wm, iwm, hmin, uround,
                           nonneg, ntemp},
                          jstart, alpha, beta, gamma, psi, sigma, cj, cjold, hold, s, iphase, jcalc, k, kold, ns};
    StepVariables& v = step_variables;

    ddastp_start(a, v);
    for (;;) {
        ddastp_set_coefficients(a, v);
        ddastp_check_matrix_age(a, v);
        ddastp_scale_differences(a, v);
        ddastp_predict_and_correct(a, v);
        if (v.convgd && *nonneg != 0) ddastp_check_nonnegative(a, v);
        *jcalc = 1;

        if (v.convgd) {
            ddastp_estimate_errors(a, v);
            if (v.err <= 1.0) {
                ddastp_accept_step(a, v);
                ddastp_update_differences(a, v);
                return 0;
            }
        }

        ddastp_restore_differences(a, v);
        if (v.convgd) ddastp_handle_error_test_failure(a, v);
        else ddastp_handle_corrector_failure(a, v);
        if (*idid < 0) {
            // Giving up: the solution at the restored X.
            DDATRP(x, x, y, yprime, neq, k, phi, psi);
            return 0;
        }
    }
}
