// The numerical core of the DAE integrator: error weights and the weighted
// norm, interpolation from the modified divided differences, the iteration
// matrix (from JAC or by finite differences, dense or banded) with its
// solves, the consistent-derivative start-up and one BDF step.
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

// DDAINI: a consistent YPRIME (and algebraic components of Y) at the start,
// found by damped backward-Euler steps from X; on success X, Y and YPRIME
// describe the point X + H and H is the step that succeeded.
int DDAINI(double* x, double* y, double* yprime, long_int* neq, DDASRT_RES res, DDASRT_JAC jac, double* h, double* wt,
           long_int* idid, double* rpar, long_int* ipar, double* phi, double* delta, double* e, double* wm,
           long_int* iwm, double* hmin, double* uround, long_int* nonneg, long_int* ntemp)
{
    constexpr long_int max_iterations = 10;
    constexpr long_int iterations_per_matrix = 5;
    constexpr double damping = 0.75;
    constexpr double fresh_matrix_rate = 1.0e6;

    static long_int i, m, jcalc, nef, ncf, nsf, ier, ires;
    static bool convgd, retry;
    static double xold, ynorm, cj, s, delnrm, oldnrm, rate, err, r;
    auto IWM = [&](long_int slot) -> long_int& { return iwm[slot - 1]; };
    auto PHI = [&](long_int row, long_int column) -> double& { return phi[(row - 1) + (column - 1) * *neq]; };
    auto Y = [&](long_int index) -> double& { return y[index - 1]; };
    auto YPRIME = [&](long_int index) -> double& { return yprime[index - 1]; };
    auto DELTA = [&](long_int index) -> double& { return delta[index - 1]; };
    auto E = [&](long_int index) -> double& { return e[index - 1]; };

    *idid = 1;
    nef = ncf = nsf = 0;
    ier = 0;
    ires = 0;
    xold = *x;
    ynorm = DDANRM(neq, y, wt);

    // Keep the starting values for the retries.
    for (i = 1; i <= *neq; ++i) {
        PHI(i, 1) = Y(i);
        PHI(i, 2) = YPRIME(i);
    }

    for (;;) {
        // One backward-Euler attempt with step H, always with a fresh matrix.
        cj = 1.0 / *h;
        *x += *h;
        for (i = 1; i <= *neq; ++i) Y(i) += *h * YPRIME(i);
        jcalc = -1;
        m = 0;
        convgd = true;

        for (;;) {
            IWM(nre_slot) += 1;
            ires = 0;
            res(x, y, yprime, delta, &ires, rpar, ipar);
            if (ires < 0) {
                convgd = false;
                break;
            }
            if (jcalc == -1) {
                IWM(nje_slot) += 1;
                jcalc = 0;
                DDAJAC(neq, x, y, yprime, delta, &cj, h, &ier, wt, e, wm, iwm, res, &ires, uround, jac, rpar, ipar,
                       ntemp);
                s = fresh_matrix_rate;
                if (ires < 0 || ier != 0) {
                    convgd = false;
                    break;
                }
                nsf = 0;
            }

            // Damped Newton correction.
            for (i = 1; i <= *neq; ++i) DELTA(i) *= damping;
            DDASLV(neq, delta, wm, iwm);
            for (i = 1; i <= *neq; ++i) {
                Y(i) -= DELTA(i);
                YPRIME(i) -= cj * DELTA(i);
            }

            // Convergence: tiny correction, or small enough for the rate.
            delnrm = DDANRM(neq, delta, wt);
            if (delnrm <= 100.0 * *uround * ynorm) break;
            if (m > 0) {
                rate = fortran_power_of_reciprocal(delnrm / oldnrm, m, one_over(m));
                if (!(rate <= 0.9)) {  // also a NaN rate
                    convgd = false;
                    break;
                }
                s = rate / (1.0 - rate);
            } else {
                oldnrm = delnrm;
            }
            if (s * delnrm <= 0.33) break;
            ++m;
            if (m >= max_iterations) {
                convgd = false;
                break;
            }
            if (m % iterations_per_matrix == 0) jcalc = -1;
        }

        if (convgd) {
            // Converged: non-negativity, then the error against the start.
            if (*nonneg != 0) {
                for (i = 1; i <= *neq; ++i) DELTA(i) = std::min(Y(i), 0.0);
                if (!(DDANRM(neq, delta, wt) <= 0.33)) convgd = false;
                else
                    for (i = 1; i <= *neq; ++i) {
                        Y(i) -= DELTA(i);
                        YPRIME(i) -= cj * DELTA(i);
                    }
            }
            if (convgd) {
                for (i = 1; i <= *neq; ++i) E(i) = Y(i) - PHI(i, 1);
                err = DDANRM(neq, e, wt);
                if (err <= 1.0) return 0;
            }
        }

        // Failed attempt: back to the start, smaller step or give up.
        *x = xold;
        for (i = 1; i <= *neq; ++i) {
            Y(i) = PHI(i, 1);
            YPRIME(i) = PHI(i, 2);
        }
        if (convgd) {
            ++nef;
            r = 0.9 / (2.0 * err + 0.0001);
            r = std::max(0.1, std::min(0.5, r));
            *h *= r;
            retry = std::fabs(*h) >= *hmin && nef < 10;
        } else if (ier != 0) {
            ++nsf;
            *h *= 0.25;
            retry = nsf < 3 && std::fabs(*h) >= *hmin;
        } else if (ires <= -2) {
            retry = false;
        } else {
            ++ncf;
            *h *= 0.25;
            retry = ncf < 10 && std::fabs(*h) >= *hmin;
        }
        if (!retry) {
            *idid = -12;
            return 0;
        }
    }
}

// DDASTP: one step of the fixed-leading-coefficient BDF method from X, with
// retries at smaller steps until it succeeds or fails for good.
int DDASTP(double* x, double* y, double* yprime, long_int* neq, DDASRT_RES res, DDASRT_JAC jac, double* h,
           double* wt, long_int* jstart, long_int* idid, double* rpar, long_int* ipar, double* phi, double* delta,
           double* e, double* wm, long_int* iwm, double* alpha, double* beta, double* gamma, double* psi,
           double* sigma, double* cj, double* cjold, double* hold, double* s, double* hmin, double* uround,
           long_int* iphase, long_int* jcalc, long_int* k, long_int* kold, long_int* ns, long_int* nonneg,
           long_int* ntemp)
{
    constexpr long_int max_iterations = 4;
    constexpr double xrate = 0.25;

    static long_int i, j, m, kp1, kp2, km1, nsp1, knew, kdiff, ncf, nef, nsf, ier, ires;
    static bool convgd, redo;
    static double xold, alphas, alpha0, cjlast, ck, pnorm, delnrm, oldnrm, rate, enorm, erk, terk, est, erkm1,
        terkm1, erkm2, terkm2, erkp1, terkp1, err, r, temp1, temp2, cjratio;
    auto IWM = [&](long_int slot) -> long_int& { return iwm[slot - 1]; };
    auto PHI = [&](long_int row, long_int column) -> double& { return phi[(row - 1) + (column - 1) * *neq]; };
    auto ALPHA = [&](long_int index) -> double& { return alpha[index - 1]; };
    auto BETA = [&](long_int index) -> double& { return beta[index - 1]; };
    auto GAMMA = [&](long_int index) -> double& { return gamma[index - 1]; };
    auto PSI = [&](long_int index) -> double& { return psi[index - 1]; };
    auto SIGMA = [&](long_int index) -> double& { return sigma[index - 1]; };
    auto Y = [&](long_int index) -> double& { return y[index - 1]; };
    auto YPRIME = [&](long_int index) -> double& { return yprime[index - 1]; };
    auto DELTA = [&](long_int index) -> double& { return delta[index - 1]; };
    auto E = [&](long_int index) -> double& { return e[index - 1]; };
    auto norm = [&](double* v) { return DDANRM(neq, v, wt); };
    // A retry needs a step of at least HMIN that still moves X: HMIN
    // underflows to 0 near the smallest doubles, and so would H.
    auto too_small = [&] { return !(std::fabs(*h) >= *hmin) || *x + *h == *x; };

    // Start of the call; the first step of a problem also resets the method.
    *idid = 1;
    xold = *x;
    ncf = nsf = nef = 0;
    ier = 0;
    ires = 0;
    if (*jstart == 0) {
        IWM(netf_slot) = 0;
        IWM(ncfn_slot) = 0;
        *k = 1;
        *kold = 0;
        *hold = 0.0;
        *jstart = 1;
        PSI(1) = *h;
        *cjold = 1.0 / *h;
        *cj = *cjold;
        *s = 100.0;
        *jcalc = -1;
        *iphase = 0;
        *ns = 0;
    }

    for (;;) {
        // Coefficients of the formula for this H and K.
        kp1 = *k + 1;
        kp2 = *k + 2;
        km1 = *k - 1;
        xold = *x;
        if (*h != *hold || *k != *kold) *ns = 0;
        *ns = std::min(*ns + 1, *kold + 2);
        nsp1 = *ns + 1;
        if (kp1 >= *ns) {
            BETA(1) = 1.0;
            ALPHA(1) = 1.0;
            SIGMA(1) = 1.0;
            GAMMA(1) = 0.0;
            temp1 = *h;
            for (i = 2; i <= kp1; ++i) {
                temp2 = PSI(i - 1);
                PSI(i - 1) = temp1;
                BETA(i) = BETA(i - 1) * PSI(i - 1) / temp2;
                temp1 = temp2 + *h;
                ALPHA(i) = *h / temp1;
                SIGMA(i) = (i - 1) * SIGMA(i - 1) * ALPHA(i);
                GAMMA(i) = GAMMA(i - 1) + ALPHA(i - 1) / *h;
            }
            PSI(kp1) = temp1;
        }
        alphas = alphas_of_order(*k);
        alpha0 = 0.0;
        for (i = 1; i <= *k; ++i) alpha0 -= ALPHA(i);
        cjlast = *cj;
        *cj = -alphas / *h;
        ck = std::max(std::fabs(ALPHA(kp1) + alphas - alpha0), ALPHA(kp1));

        // Keep the old matrix only while CJ stays near the CJ it was built for.
        temp1 = (1.0 - xrate) / (1.0 + xrate);
        temp2 = 1.0 / temp1;
        cjratio = *cj / *cjold;
        if (!(cjratio >= temp1 && cjratio <= temp2)) *jcalc = -1;  // also a NaN ratio
        if (*cj != cjlast) *s = 100.0;

        if (kp1 >= nsp1)
            for (j = nsp1; j <= kp1; ++j)
                for (i = 1; i <= *neq; ++i) PHI(i, j) *= BETA(j);
        *x += *h;

        // Predict and correct; a stale matrix that stops converging is
        // rebuilt and the attempt redone without counting a failure.
        do {
            redo = false;
            // Component by component, the sums in the same order of columns:
            // they stay in registers instead of going through Y and YPRIME.
            for (i = 1; i <= *neq; ++i) {
                double value = PHI(i, 1), slope = 0.0;
                for (j = 2; j <= kp1; ++j) {
                    value += PHI(i, j);
                    slope += GAMMA(j) * PHI(i, j);
                }
                Y(i) = value;
                YPRIME(i) = slope;
            }
            pnorm = norm(y);

            convgd = true;
            m = 0;
            IWM(nre_slot) += 1;
            ires = 0;
            res(x, y, yprime, delta, &ires, rpar, ipar);
            if (ires < 0) {
                convgd = false;
                break;
            }
            if (*jcalc == -1) {
                IWM(nje_slot) += 1;
                *jcalc = 0;
                DDAJAC(neq, x, y, yprime, delta, cj, h, &ier, wt, e, wm, iwm, res, &ires, uround, jac, rpar, ipar,
                       ntemp);
                *cjold = *cj;
                cjratio = *cj / *cjold;
                *s = 100.0;
                if (ires < 0 || ier != 0) {
                    convgd = false;
                    break;
                }
                nsf = 0;
            }
            for (i = 1; i <= *neq; ++i) E(i) = 0.0;

            // The scaling of every Newton correction for a matrix built with
            // CJOLD; neither changes during the iteration.
            temp1 = 2.0 / (1.0 + cjratio);
            for (;;) {
                for (i = 1; i <= *neq; ++i) DELTA(i) *= temp1;
                solve_with_factors(neq, delta, wm, iwm);  // DDASLV, inlined
                for (i = 1; i <= *neq; ++i) {
                    Y(i) -= DELTA(i);
                    E(i) -= DELTA(i);
                    YPRIME(i) -= *cj * DELTA(i);
                }

                delnrm = norm(delta);
                if (delnrm <= 100.0 * *uround * pnorm) break;
                if (m > 0) {
                    rate = fortran_power_of_reciprocal(delnrm / oldnrm, m, one_over(m));
                    if (!(rate <= 0.9)) {  // also a NaN rate
                        redo = true;
                        break;
                    }
                    *s = rate / (1.0 - rate);
                } else {
                    oldnrm = delnrm;
                }
                if (*s * delnrm <= 0.33) break;
                ++m;
                if (m >= max_iterations) {
                    redo = true;
                    break;
                }
                IWM(nre_slot) += 1;
                ires = 0;
                res(x, y, yprime, delta, &ires, rpar, ipar);
                if (ires < 0) {
                    convgd = false;
                    break;
                }
            }
            if (redo) {
                // Not converging: only a matrix from an earlier attempt is
                // worth rebuilding; one from this attempt is a failure.
                if (*jcalc == 0) {
                    convgd = false;
                    redo = false;
                } else {
                    *jcalc = -1;
                }
            }
        } while (redo);

        if (convgd && *nonneg != 0) {
            // Corrections that make Y negative count against convergence.
            for (i = 1; i <= *neq; ++i) DELTA(i) = std::min(Y(i), 0.0);
            if (!(norm(delta) <= 0.33)) convgd = false;
            else
                for (i = 1; i <= *neq; ++i) E(i) -= DELTA(i);
        }
        *jcalc = 1;

        if (convgd) {
            // Local error estimates at orders K, K − 1 and K − 2.
            enorm = norm(e);
            erk = SIGMA(*k + 1) * enorm;
            terk = (*k + 1) * erk;
            est = erk;
            knew = *k;
            if (*k > 1) {
                for (i = 1; i <= *neq; ++i) DELTA(i) = PHI(i, kp1) + E(i);
                erkm1 = SIGMA(*k) * norm(delta);
                terkm1 = *k * erkm1;
                if (*k > 2) {
                    for (i = 1; i <= *neq; ++i) DELTA(i) = PHI(i, *k) + DELTA(i);
                    erkm2 = SIGMA(*k - 1) * norm(delta);
                    terkm2 = (*k - 1) * erkm2;
                    if (std::max(terkm1, terkm2) <= terk) {
                        knew = km1;
                        est = erkm1;
                    }
                } else if (terkm1 <= 0.5 * terk) {
                    knew = km1;
                    est = erkm1;
                }
            }
            err = ck * enorm;

            if (err <= 1.0) {
                // Accepted: choose the next order and step size.
                *idid = 1;
                IWM(nst_slot) += 1;
                kdiff = *k - *kold;
                *kold = *k;
                *hold = *h;
                if (knew == km1 || *k == IWM(maxord_slot)) *iphase = 1;
                if (*iphase == 0) {
                    *k += 1;
                    *h *= 2.0;
                } else {
                    if (knew == km1) {
                        *k = km1;
                        est = erkm1;
                    } else if (!(*k == IWM(maxord_slot) || kp1 >= *ns || kdiff == 1)) {
                        for (i = 1; i <= *neq; ++i) DELTA(i) = E(i) - PHI(i, kp2);
                        erkp1 = (1.0 / (*k + 2)) * norm(delta);
                        terkp1 = (*k + 2) * erkp1;
                        if (*k == 1) {
                            if (terkp1 < 0.5 * terk) {
                                *k = 2;
                                est = erkp1;
                            }
                        } else if (terkm1 <= std::min(terk, terkp1)) {
                            *k = km1;
                            est = erkm1;
                        } else if (!(terkp1 >= terk || *k == IWM(maxord_slot))) {
                            *k += 1;
                            est = erkp1;
                        }
                    }
                    // H changes only for R >= 2 (doubled) or R <= 1 (by R):
                    // most steps keep H, and then R itself is not needed.
                    const double base = 2.0 * est + 0.0001;
                    switch (reciprocal_power_side(base, *k)) {
                    case PowerSide::above_two:
                        *h *= 2.0;
                        break;
                    case PowerSide::between_one_and_two:
                        break;
                    case PowerSide::undecided:
                        r = fortran_power(base, minus_one_over_next(*k));
                        if (r >= 2.0) {
                            *h *= 2.0;
                        } else if (r <= 1.0) {
                            r = std::max(0.5, std::min(0.9, r));
                            *h *= r;
                        }
                        break;
                    }
                }

                // New differences: PHI(·, 1) becomes the solution at X.
                if (*kold != IWM(maxord_slot))
                    for (i = 1; i <= *neq; ++i) PHI(i, kp2) = E(i);
                // PHI(·, KP1) += E, then PHI(·, j) += PHI(·, j + 1) from
                // j = KP1 − 1 down to 1, component by component.
                for (i = 1; i <= *neq; ++i) {
                    double above = PHI(i, kp1) += E(i);
                    for (j = kp1 - 1; j >= 1; --j) above = PHI(i, j) += above;
                }
                return 0;
            }
        }

        // Failed attempt: restore the differences of the last accepted step.
        *iphase = 1;
        *x = xold;
        if (kp1 >= nsp1)
            for (j = nsp1; j <= kp1; ++j)
                for (i = 1; i <= *neq; ++i) PHI(i, j) /= BETA(j);
        for (i = 2; i <= kp1; ++i) PSI(i - 1) = PSI(i) - *h;

        if (convgd) {
            // Error-test failure: smaller step, lower order after repeats.
            ++nef;
            IWM(netf_slot) += 1;
            if (nef == 1) {
                *k = knew;
                r = 0.9 * fortran_power(2.0 * est + 0.0001, minus_one_over_next(*k));
                r = std::max(0.25, std::min(0.9, r));
                *h *= r;
            } else if (nef == 2) {
                *k = knew;
                *h *= 0.25;
            } else {
                *k = 1;
                *h *= 0.25;
            }
            if (too_small()) *idid = -6;
        } else {
            // Corrector failure: singular matrix, stop request or divergence.
            IWM(ncfn_slot) += 1;
            if (ier != 0) {
                ++nsf;
                *h *= 0.25;
                if (!(nsf < 3) || too_small()) *idid = -8;
            } else if (ires <= -2) {
                *idid = -11;
            } else {
                ++ncf;
                *h *= 0.25;
                if (!(ncf < 10) || too_small()) {
                    *idid = -7;
                    if (ires < 0) *idid = -10;
                    if (nef >= 3) *idid = -9;
                }
            }
        }
        if (*idid < 0) {
            // Giving up: the solution at the restored X.
            DDATRP(x, x, y, yprime, neq, k, phi, psi);
            return 0;
        }
    }
}
