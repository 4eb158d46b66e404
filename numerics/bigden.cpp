// BIGDEN: the alternative geometry step of NEWUOB, used when the step of
// BIGLAG would leave the denominator of the update with too much
// cancellation. It turns D, keeping its length, in a sequence of planes (at
// most N) to make the modulus of the denominator ALPHA BETA + TAU^2 large.
//
// On the circle D cos(t) + S sin(t), BETA and the denominator are
// trigonometric polynomials of degree 4 in t; their nine coefficients (DEN,
// DENEX) come from five vectors WVEC and their products with H, PROD. At the
// end W, VLAG and BETA are those of the returned step, as NEWUOB needs them.
#include <cmath>

#include "long_int.h"
#include "newuoa_routines.h"

namespace {

constexpr double HALF = 0.5;
constexpr double ONE = 1.0;
constexpr double TWO = 2.0;
constexpr double QUART = 0.25;
constexpr double ZERO = 0.0;
// Samples of the angle search over the half-open circle.
constexpr long_int IU_SAMPLES = 49;

// Arguments of the current call and their 1-based accessors.
long_int n;
long_int npt;
long_int ndim;
double* xpt_arg;
double* bmat_arg;
double* zmat_arg;
double* wvec_arg;
double* prod_arg;

double& xpt(long_int k, long_int i) { return xpt_arg[(i - 1) * npt + (k - 1)]; }
double& bmat(long_int i, long_int j) { return bmat_arg[(j - 1) * ndim + (i - 1)]; }
double& zmat(long_int i, long_int j) { return zmat_arg[(j - 1) * npt + (i - 1)]; }
double& wvec(long_int i, long_int j) { return wvec_arg[(j - 1) * ndim + (i - 1)]; }
double& prod(long_int i, long_int j) { return prod_arg[(j - 1) * ndim + (i - 1)]; }

// Working variables (DEN, DENEX, PAR indexed from 1).
double DEN[10], DENEX[10], PAR[10];
double DD, DS, SS, SSDEN, XOPTSQ, XOPTD, XOPTS, DTEST, DSTEMP, SSTEMP, DENSAV, DENOLD, DENMAX, SUMOLD, ANGLE, STEP,
    TAU, ALPHA, TEMPA, TEMPB, TEMPC;
long_int KSAV, ITERC, ISAVE, IU, NW, JC;

double dot(const double* a, const double* b)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += a[i - 1] * b[i - 1];
    return sum;
}

// Scalar product of row K of XPT with the vector v.
double point_dot(long_int k, const double* v)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += xpt(k, i) * v[i - 1];
    return sum;
}

// |XPT(K, .) - XOPT|^2 and D . (XPT(K, .) - XOPT).
double distance_squared(long_int k, const double* xopt)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += (xpt(k, i) - xopt[i - 1]) * (xpt(k, i) - xopt[i - 1]);
    return sum;
}
double offset_dot(long_int k, const double* xopt, const double* d)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += d[i - 1] * (xpt(k, i) - xopt[i - 1]);
    return sum;
}

// PAR := (1, cos t, sin t, cos 2t, sin 2t, cos 3t, sin 3t, cos 4t, sin 4t).
void set_angle(double angle)
{
    PAR[1] = ONE;
    PAR[2] = std::cos(angle);
    PAR[3] = std::sin(angle);
    for (long_int j = 4; j <= 8; j += 2) {
        PAR[j] = PAR[2] * PAR[j - 2] - PAR[3] * PAR[j - 1];
        PAR[j + 1] = PAR[2] * PAR[j - 1] + PAR[3] * PAR[j - 2];
    }
}

// The trigonometric polynomial with coefficients c at the angle of PAR.
double series(const double* c)
{
    double sum = ZERO;
    for (long_int j = 1; j <= 9; ++j) sum += c[j] * PAR[j];
    return sum;
}

}  // namespace

int BIGDEN(long_int* N, long_int* NPT, double* XOPT, double* XPT, double* BMAT, double* ZMAT, long_int* IDZ,
           long_int* NDIM, long_int* KOPT, long_int* KNEW, double* D, double* W, double* VLAG, double* BETA,
           double* S, double* WVEC, double* PROD)
{
    n = *N;
    npt = *NPT;
    ndim = *NDIM;
    xpt_arg = XPT;
    bmat_arg = BMAT;
    zmat_arg = ZMAT;
    wvec_arg = WVEC;
    prod_arg = PROD;
    const long_int nptm = npt - n - 1;
    const long_int knew = *KNEW;
    const double twopi = 8.0 * std::atan(ONE);
    auto xopt = [&](long_int i) -> double& { return XOPT[i - 1]; };
    auto d = [&](long_int i) -> double& { return D[i - 1]; };
    auto w = [&](long_int i) -> double& { return W[i - 1]; };
    auto vlag = [&](long_int i) -> double& { return VLAG[i - 1]; };
    auto s = [&](long_int i) -> double& { return S[i - 1]; };
    auto signed_zmat_column = [&](long_int j) { return j < *IDZ ? -ONE : ONE; };

    // The second direction of the first plane: towards point KNEW, or, when
    // that is nearly parallel to D, towards the point that is least so.
    DD = dot(D, D);
    for (long_int i = 1; i <= n; ++i) s(i) = xpt(knew, i) - xopt(i);
    DS = dot(D, S);
    SS = dot(S, S);
    XOPTSQ = dot(XOPT, XOPT);
    if (DS * DS > 0.99 * DD * SS) {
        KSAV = knew;
        DTEST = DS * DS / SS;
        for (long_int k = 1; k <= npt; ++k) {
            if (k == *KOPT) continue;
            DSTEMP = offset_dot(k, XOPT, D);
            SSTEMP = distance_squared(k, XOPT);
            if (DSTEMP * DSTEMP / SSTEMP < DTEST) {
                KSAV = k;
                DTEST = DSTEMP * DSTEMP / SSTEMP;
                DS = DSTEMP;
                SS = SSTEMP;
            }
        }
        for (long_int i = 1; i <= n; ++i) s(i) = xpt(KSAV, i) - xopt(i);
    }
    SSDEN = DD * SS - DS * DS;
    // Without a second direction there is no plane to search: the caller's
    // step and its W, VLAG and BETA stand.
    if (SSDEN <= 1.0e-8 * DD * SS) return 0;
    ITERC = 0;
    DENSAV = ZERO;

    // W(N + 1 .. N + NPT) := the first NPT components of column KNEW of H.
    for (long_int k = 1; k <= npt; ++k) w(n + k) = ZERO;
    for (long_int j = 1; j <= nptm; ++j) {
        const double temp = signed_zmat_column(j) * zmat(knew, j);
        for (long_int k = 1; k <= npt; ++k) w(n + k) += temp * zmat(k, j);
    }
    ALPHA = w(n + knew);

    for (;;) {
        // S := the part of S orthogonal to D, with the length of D.
        ++ITERC;
        double temp = std::sqrt(SSDEN);
        XOPTD = ZERO;
        XOPTS = ZERO;
        for (long_int i = 1; i <= n; ++i) {
            s(i) = (DD * s(i) - DS * d(i)) / temp;
            XOPTD += xopt(i) * d(i);
            XOPTS += xopt(i) * s(i);
        }

        // The part of BETA that needs no product with H.
        TEMPA = HALF * XOPTD * XOPTD;
        TEMPB = HALF * XOPTS * XOPTS;
        DEN[1] = DD * (XOPTSQ + HALF * DD) + TEMPA + TEMPB;
        DEN[2] = TWO * XOPTD * DD;
        DEN[3] = TWO * XOPTS * DD;
        DEN[4] = TEMPA - TEMPB;
        DEN[5] = XOPTD * XOPTS;
        for (long_int i = 6; i <= 9; ++i) DEN[i] = ZERO;

        // The five vectors whose combination by PAR(1..5) is the vector w of
        // the point XOPT + D cos(t) + S sin(t).
        for (long_int k = 1; k <= npt; ++k) {
            const double a = point_dot(k, D);
            const double b = point_dot(k, S);
            const double c0 = point_dot(k, XOPT);
            wvec(k, 1) = QUART * (a * a + b * b);
            wvec(k, 2) = a * c0;
            wvec(k, 3) = b * c0;
            wvec(k, 4) = QUART * (a * a - b * b);
            wvec(k, 5) = HALF * a * b;
        }
        for (long_int i = 1; i <= n; ++i) {
            const long_int ip = npt + i;
            wvec(ip, 1) = ZERO;
            wvec(ip, 2) = d(i);
            wvec(ip, 3) = s(i);
            wvec(ip, 4) = ZERO;
            wvec(ip, 5) = ZERO;
        }

        // PROD := H WVEC, column by column.
        for (JC = 1; JC <= 5; ++JC) {
            NW = (JC == 2 || JC == 3) ? ndim : npt;
            for (long_int k = 1; k <= npt; ++k) prod(k, JC) = ZERO;
            for (long_int j = 1; j <= nptm; ++j) {
                double sum = ZERO;
                for (long_int i = 1; i <= npt; ++i) sum += zmat(i, j) * wvec(i, JC);
                sum *= signed_zmat_column(j);
                for (long_int k = 1; k <= npt; ++k) prod(k, JC) += sum * zmat(k, j);
            }
            if (NW == ndim) {
                for (long_int k = 1; k <= npt; ++k) {
                    double sum = ZERO;
                    for (long_int j = 1; j <= n; ++j) sum += bmat(k, j) * wvec(npt + j, JC);
                    prod(k, JC) += sum;
                }
            }
            for (long_int j = 1; j <= n; ++j) {
                double sum = ZERO;
                for (long_int i = 1; i <= NW; ++i) sum += bmat(i, j) * wvec(i, JC);
                prod(npt + j, JC) = sum;
            }
        }

        // Subtract the part of BETA that depends on the products with H.
        for (long_int k = 1; k <= ndim; ++k) {
            double p[6], v[6];
            double sum = ZERO;
            for (long_int i = 1; i <= 5; ++i) {
                p[i] = prod(k, i);
                v[i] = wvec(k, i);
                PAR[i] = HALF * p[i] * v[i];
                sum += PAR[i];
            }
            DEN[1] -= PAR[1] + sum;
            TEMPA = p[1] * v[2] + p[2] * v[1];
            TEMPB = p[2] * v[4] + p[4] * v[2];
            TEMPC = p[3] * v[5] + p[5] * v[3];
            DEN[2] -= TEMPA + HALF * (TEMPB + TEMPC);
            DEN[6] -= HALF * (TEMPB - TEMPC);
            TEMPA = p[1] * v[3] + p[3] * v[1];
            TEMPB = p[2] * v[5] + p[5] * v[2];
            TEMPC = p[3] * v[4] + p[4] * v[3];
            DEN[3] -= TEMPA + HALF * (TEMPB - TEMPC);
            DEN[7] -= HALF * (TEMPB + TEMPC);
            DEN[4] -= (p[1] * v[4] + p[4] * v[1]) + PAR[2] - PAR[3];
            DEN[5] -= (p[1] * v[5] + p[5] * v[1]) + HALF * (p[2] * v[3] + p[3] * v[2]);
            DEN[8] -= PAR[4] - PAR[5];
            DEN[9] -= HALF * (p[4] * v[5] + p[5] * v[4]);
        }

        // Coefficients of the denominator ALPHA BETA + TAU^2.
        {
            double q[6];
            double sum = ZERO;
            for (long_int i = 1; i <= 5; ++i) {
                q[i] = prod(knew, i);
                PAR[i] = HALF * q[i] * q[i];
                sum += PAR[i];
            }
            DENEX[1] = ALPHA * DEN[1] + PAR[1] + sum;
            DENEX[2] = ALPHA * DEN[2] + TWO * q[1] * q[2] + q[2] * q[4] + q[3] * q[5];
            DENEX[6] = ALPHA * DEN[6] + q[2] * q[4] - q[3] * q[5];
            DENEX[3] = ALPHA * DEN[3] + TWO * q[1] * q[3] + q[2] * q[5] - q[3] * q[4];
            DENEX[7] = ALPHA * DEN[7] + q[2] * q[5] + q[3] * q[4];
            DENEX[4] = ALPHA * DEN[4] + TWO * q[1] * q[4] + PAR[2] - PAR[3];
            DENEX[5] = ALPHA * DEN[5] + TWO * q[1] * q[5] + q[2] * q[3];
            DENEX[8] = ALPHA * DEN[8] + PAR[4] - PAR[5];
            DENEX[9] = ALPHA * DEN[9] + q[4] * q[5];
        }

        // Sampled search for the angle of largest modulus.
        double sum = DENEX[1] + DENEX[2] + DENEX[4] + DENEX[6] + DENEX[8];
        DENOLD = sum;
        DENMAX = sum;
        ISAVE = 0;
        IU = IU_SAMPLES;
        temp = twopi / static_cast<double>(IU + 1);
        for (long_int i = 1; i <= IU; ++i) {
            ANGLE = static_cast<double>(i) * temp;
            set_angle(ANGLE);
            SUMOLD = sum;
            sum = series(DENEX);
            if (std::fabs(sum) > std::fabs(DENMAX)) {
                DENMAX = sum;
                ISAVE = i;
                TEMPA = SUMOLD;
            } else if (i == ISAVE + 1) {
                TEMPB = sum;
            }
        }

        // Refinement by the parabola through the best sample and its two
        // neighbours on the circle.
        if (ISAVE == 0) TEMPA = sum;
        if (ISAVE == IU) TEMPB = DENOLD;
        STEP = ZERO;
        TEMPA -= DENMAX;
        TEMPB -= DENMAX;
        if (TEMPA != TEMPB) STEP = HALF * (TEMPA - TEMPB) / (TEMPA + TEMPB);
        ANGLE = temp * (static_cast<double>(ISAVE) + STEP);

        // BETA, the denominator, VLAG and the step at the chosen angle.
        set_angle(ANGLE);
        *BETA = series(DEN);
        DENMAX = series(DENEX);
        for (long_int k = 1; k <= ndim; ++k) {
            double value = ZERO;
            for (long_int j = 1; j <= 5; ++j) value += prod(k, j) * PAR[j];
            vlag(k) = value;
        }
        TAU = vlag(knew);
        for (long_int i = 1; i <= n; ++i) {
            d(i) = PAR[2] * d(i) + PAR[3] * s(i);
            w(i) = xopt(i) + d(i);
        }
        DD = dot(D, D);
        TEMPA = dot(D, W);
        TEMPB = dot(W, W);

        // Stop after N planes, or when the plane gained too little.
        if (ITERC >= n) break;
        if (ITERC > 1) DENSAV = std::fmax(DENSAV, DENOLD);
        if (std::fabs(DENMAX) <= 1.1 * std::fabs(DENSAV)) break;
        DENSAV = DENMAX;

        // The next second direction: half the gradient of the denominator
        // with respect to D.
        for (long_int i = 1; i <= n; ++i) {
            temp = TEMPA * xopt(i) + TEMPB * d(i) - vlag(npt + i);
            s(i) = TAU * bmat(knew, i) + ALPHA * temp;
        }
        for (long_int k = 1; k <= npt; ++k) {
            const double factor = (TAU * w(n + k) - ALPHA * vlag(k)) * point_dot(k, W);
            for (long_int i = 1; i <= n; ++i) s(i) += factor * xpt(k, i);
        }
        SS = dot(S, S);
        DS = dot(D, S);
        SSDEN = DD * SS - DS * DS;
        if (!(SSDEN >= 1.0e-8 * DD * SS)) break;
    }

    // W and VLAG of the returned step.
    for (long_int k = 1; k <= ndim; ++k) {
        double value = ZERO;
        for (long_int j = 1; j <= 5; ++j) value += wvec(k, j) * PAR[j];
        w(k) = value;
    }
    vlag(*KOPT) += ONE;
    return 0;
}
