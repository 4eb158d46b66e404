// TRSAPP: the trial step of NEWUOB, an approximate minimizer of the quadratic
// model within the trust region |STEP| <= DELTA around XOPT.
//
// Truncated conjugate gradients run from STEP = 0 until the step is accurate
// enough or reaches the boundary; on the boundary, an alternative iteration
// turns STEP within the plane of STEP and the model gradient by the angle that
// minimizes the model, as long as that still reduces it noticeably. CRVMIN is
// the least curvature met along the conjugate directions (0 once the boundary
// is reached), which NEWUOB uses when it decides to reduce RHO.
#include <cmath>

#include "long_int.h"
#include "newuoa_routines.h"

namespace {

constexpr double HALF = 0.5;
constexpr double ZERO = 0.0;
constexpr double TWOPI = 6.283185307179586;
// Samples of the angle search over the half-open circle.
constexpr long_int IU_SAMPLES = 49;

// Arguments of the current call and their 1-based accessors.
long_int n;
long_int npt;
double* xpt_arg;
double* hq_arg;
double* pq_arg;

double& xpt(long_int k, long_int i) { return xpt_arg[(i - 1) * npt + (k - 1)]; }
double& hq(long_int ih) { return hq_arg[ih - 1]; }
double& pq(long_int k) { return pq_arg[k - 1]; }

// Working variables.
double DELSQ, DD, DS, SS, GG, GGBEG, GGSAV, BSTEP, ALPHA, DHD, QADD, SG, SHS, SGK, ANGTEST, DG, DHS, CF, QBEG,
    QSAV, QMIN, QNEW, ANGLE, CTH, STH, REDUC, RATIO, TEMPA, TEMPB, QRED;
long_int ITERC, ITERMAX, ITERSW, ISAVE, IU;

double dot(const double* a, const double* b)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += a[i - 1] * b[i - 1];
    return sum;
}

// HD := M D for the model's second derivative matrix M: the implicit part
// through the interpolation points, then the explicit packed part.
void multiply_by_hessian(const double* d, double* hd)
{
    for (long_int i = 1; i <= n; ++i) hd[i - 1] = ZERO;
    for (long_int k = 1; k <= npt; ++k) {
        double temp = ZERO;
        for (long_int j = 1; j <= n; ++j) temp += xpt(k, j) * d[j - 1];
        temp *= pq(k);
        for (long_int i = 1; i <= n; ++i) hd[i - 1] += temp * xpt(k, i);
    }
    long_int ih = 0;
    for (long_int j = 1; j <= n; ++j) {
        for (long_int i = 1; i <= j; ++i) {
            ++ih;
            if (i < j) hd[j - 1] += hq(ih) * d[i - 1];
            hd[i - 1] += hq(ih) * d[j - 1];
        }
    }
}

// Value of the model change, apart from a constant, when STEP is replaced by
// cos(angle) STEP + sin(angle) D.
double turned_value(double cth, double sth) { return (SG + CF * cth) * cth + (DG + DHS * cth) * sth; }

}  // namespace

int TRSAPP(long_int* N, long_int* NPT, double* XOPT, double* XPT, double* GQ, double* HQ, double* PQ,
           double* DELTA, double* STEP, double* D, double* G, double* HD, double* HS, double* CRVMIN)
{
    n = *N;
    npt = *NPT;
    xpt_arg = XPT;
    hq_arg = HQ;
    pq_arg = PQ;
    auto step = [&](long_int i) -> double& { return STEP[i - 1]; };
    auto d = [&](long_int i) -> double& { return D[i - 1]; };
    auto g = [&](long_int i) -> double& { return G[i - 1]; };
    auto hd = [&](long_int i) -> double& { return HD[i - 1]; };
    auto hs = [&](long_int i) -> double& { return HS[i - 1]; };
    auto gradient_norm_squared = [&]() {
        double sum = ZERO;
        for (long_int i = 1; i <= n; ++i) sum += (g(i) + hs(i)) * (g(i) + hs(i));
        return sum;
    };

    // The model gradient at XOPT is GQ + M XOPT.
    DELSQ = *DELTA * *DELTA;
    ITERC = 0;
    ITERMAX = n;
    ITERSW = ITERMAX;
    for (long_int i = 1; i <= n; ++i) d(i) = XOPT[i - 1];
    multiply_by_hessian(D, HD);

    // Conjugate gradients start along the steepest descent direction.
    QRED = ZERO;
    DD = ZERO;
    for (long_int i = 1; i <= n; ++i) {
        step(i) = ZERO;
        hs(i) = ZERO;
        g(i) = GQ[i - 1] + hd(i);
        d(i) = -g(i);
        DD += d(i) * d(i);
    }
    *CRVMIN = ZERO;
    if (DD == ZERO) return 0;
    DS = ZERO;
    SS = ZERO;
    GG = DD;
    GGBEG = GG;

    // Conjugate gradient iterations until the step is accurate enough or the
    // boundary is reached.
    for (;;) {
        ++ITERC;
        double temp = DELSQ - SS;
        BSTEP = temp / (DS + std::sqrt(DS * DS + DD * temp));
        multiply_by_hessian(D, HD);
        DHD = dot(D, HD);
        ALPHA = BSTEP;
        if (DHD > ZERO) {
            temp = DHD / DD;
            if (ITERC == 1) *CRVMIN = temp;
            *CRVMIN = std::fmin(*CRVMIN, temp);
            ALPHA = std::fmin(ALPHA, GG / DHD);
        }
        QADD = ALPHA * (GG - HALF * ALPHA * DHD);
        QRED += QADD;
        GGSAV = GG;
        for (long_int i = 1; i <= n; ++i) {
            step(i) += ALPHA * d(i);
            hs(i) += ALPHA * hd(i);
        }
        GG = gradient_norm_squared();
        if (!(ALPHA < BSTEP)) break;
        if (QADD <= 0.01 * QRED) return 0;
        if (GG <= 1.0e-4 * GGBEG) return 0;
        if (ITERC == ITERMAX) return 0;
        temp = GG / GGSAV;
        DD = ZERO;
        DS = ZERO;
        SS = ZERO;
        for (long_int i = 1; i <= n; ++i) {
            d(i) = temp * d(i) - g(i) - hs(i);
            DD += d(i) * d(i);
            DS += d(i) * step(i);
            SS += step(i) * step(i);
        }
        if (DS <= ZERO) return 0;
        if (!(SS < DELSQ)) break;
    }
    *CRVMIN = ZERO;
    ITERSW = ITERC;

    // On the boundary: turn STEP in the plane of STEP and the gradient.
    for (;;) {
        if (GG <= 1.0e-4 * GGBEG) return 0;
        SG = ZERO;
        SHS = ZERO;
        for (long_int i = 1; i <= n; ++i) {
            SG += step(i) * g(i);
            SHS += step(i) * hs(i);
        }
        SGK = SG + SHS;
        ANGTEST = SGK / std::sqrt(GG * DELSQ);
        if (ANGTEST <= -0.99) return 0;

        // D: length DELTA, orthogonal to STEP, in the plane with the gradient.
        ++ITERC;
        double temp = std::sqrt(DELSQ * GG - SGK * SGK);
        double tempa = DELSQ / temp;
        double tempb = SGK / temp;
        for (long_int i = 1; i <= n; ++i) d(i) = tempa * (g(i) + hs(i)) - tempb * step(i);
        multiply_by_hessian(D, HD);

        // Sampled search for the angle of least model value.
        DG = ZERO;
        DHD = ZERO;
        DHS = ZERO;
        for (long_int i = 1; i <= n; ++i) {
            DG += d(i) * g(i);
            DHD += hd(i) * d(i);
            DHS += hd(i) * step(i);
        }
        CF = HALF * (SHS - DHD);
        QBEG = SG + CF;
        QSAV = QBEG;
        QMIN = QBEG;
        ISAVE = 0;
        IU = IU_SAMPLES;
        temp = TWOPI / static_cast<double>(IU + 1);
        for (long_int i = 1; i <= IU; ++i) {
            ANGLE = static_cast<double>(i) * temp;
            CTH = std::cos(ANGLE);
            STH = std::sin(ANGLE);
            QNEW = turned_value(CTH, STH);
            if (QNEW < QMIN) {
                QMIN = QNEW;
                ISAVE = i;
                TEMPA = QSAV;
            } else if (i == ISAVE + 1) {
                TEMPB = QNEW;
            }
            QSAV = QNEW;
        }

        // Refinement by the parabola through the best sample and its two
        // neighbours on the circle.
        if (ISAVE == 0) TEMPA = QNEW;
        if (ISAVE == IU) TEMPB = QBEG;
        double correction = ZERO;
        TEMPA -= QMIN;
        TEMPB -= QMIN;
        if (TEMPA != TEMPB) correction = HALF * (TEMPA - TEMPB) / (TEMPA + TEMPB);
        ANGLE = temp * (static_cast<double>(ISAVE) + correction);

        // Turn the step and decide whether another turn is worth making.
        CTH = std::cos(ANGLE);
        STH = std::sin(ANGLE);
        REDUC = QBEG - (SG + CF * CTH) * CTH - (DG + DHS * CTH) * STH;
        for (long_int i = 1; i <= n; ++i) {
            step(i) = CTH * step(i) + STH * d(i);
            hs(i) = CTH * hs(i) + STH * hd(i);
        }
        GG = gradient_norm_squared();
        QRED += REDUC;
        RATIO = REDUC / QRED;
        if (!(ITERC < ITERMAX && RATIO > 0.01)) return 0;
    }
}
