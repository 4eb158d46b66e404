// BIGLAG: the geometry step of NEWUOB, a step D of length DELTA from XOPT
// that makes the modulus of the KNEW-th Lagrange function large, so that the
// new point keeps the interpolation set well poised.
//
// It starts along the line to the point KNEW (or a steeper direction when the
// function's gradient suggests one) and then searches over the angle in a
// sequence of planes through D, at most N of them, while the value still
// grows by more than a tenth.
#include <cmath>

#include "long_int.h"
#include "newuoa_routines.h"

namespace {

constexpr double HALF = 0.5;
constexpr double ONE = 1.0;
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

double& xpt(long_int k, long_int i) { return xpt_arg[(i - 1) * npt + (k - 1)]; }
double& bmat(long_int i, long_int j) { return bmat_arg[(j - 1) * ndim + (i - 1)]; }
double& zmat(long_int i, long_int j) { return zmat_arg[(j - 1) * npt + (i - 1)]; }

// Working variables.
double DELSQ, DD, GG, SP, SS, DHD, SCALE, TAU, DENOM, CF1, CF2, CF3, CF4, CF5, TAUBEG, TAUMAX, TAUOLD, ANGLE, CTH,
    STH, STEP, TEMPA, TEMPB;
long_int ITERC, ISAVE, IU;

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

// The Lagrange function on the circle D cos(angle) + S sin(angle), apart
// from a constant.
double circle_value(double angle)
{
    const double cth = std::cos(angle);
    const double sth = std::sin(angle);
    return CF1 + (CF2 + CF4 * cth) * cth + (CF3 + CF5 * cth) * sth;
}

}  // namespace

int BIGLAG(long_int* N, long_int* NPT, double* XOPT, double* XPT, double* BMAT, double* ZMAT, long_int* IDZ,
           long_int* NDIM, long_int* KNEW, double* DELTA, double* D, double* ALPHA, double* HCOL, double* GC,
           double* GD, double* S, double* W)
{
    n = *N;
    npt = *NPT;
    ndim = *NDIM;
    xpt_arg = XPT;
    bmat_arg = BMAT;
    zmat_arg = ZMAT;
    const long_int nptm = npt - n - 1;
    const long_int knew = *KNEW;
    const double twopi = 8.0 * std::atan(ONE);
    auto xopt = [&](long_int i) -> double& { return XOPT[i - 1]; };
    auto d = [&](long_int i) -> double& { return D[i - 1]; };
    auto hcol = [&](long_int k) -> double& { return HCOL[k - 1]; };
    auto gc = [&](long_int i) -> double& { return GC[i - 1]; };
    auto gd = [&](long_int i) -> double& { return GD[i - 1]; };
    auto s = [&](long_int i) -> double& { return S[i - 1]; };
    auto w = [&](long_int i) -> double& { return W[i - 1]; };

    // HCOL := the first NPT components of column KNEW of H.
    DELSQ = *DELTA * *DELTA;
    ITERC = 0;
    for (long_int k = 1; k <= npt; ++k) hcol(k) = ZERO;
    for (long_int j = 1; j <= nptm; ++j) {
        double temp = zmat(knew, j);
        if (j < *IDZ) temp = -temp;
        for (long_int k = 1; k <= npt; ++k) hcol(k) += temp * zmat(k, j);
    }
    *ALPHA = hcol(knew);

    // A point KNEW at XOPT gives no line to start along: D stays as it is.
    DD = ZERO;
    for (long_int i = 1; i <= n; ++i) DD += (xpt(knew, i) - xopt(i)) * (xpt(knew, i) - xopt(i));
    if (DD == ZERO) return 0;

    // The gradient GC of the Lagrange function at XOPT and its second
    // derivative matrix times D, GD.
    for (long_int i = 1; i <= n; ++i) {
        d(i) = xpt(knew, i) - xopt(i);
        gc(i) = bmat(knew, i);
        gd(i) = ZERO;
    }
    for (long_int k = 1; k <= npt; ++k) {
        double temp = ZERO;
        double sum = ZERO;
        for (long_int j = 1; j <= n; ++j) {
            temp += xpt(k, j) * xopt(j);
            sum += xpt(k, j) * d(j);
        }
        temp = hcol(k) * temp;
        sum = hcol(k) * sum;
        for (long_int i = 1; i <= n; ++i) {
            gc(i) += temp * xpt(k, i);
            gd(i) += sum * xpt(k, i);
        }
    }

    // Scale D to length DELTA, in the direction that increases the modulus;
    // S is the second direction of the first plane.
    GG = dot(GC, GC);
    SP = dot(D, GC);
    DHD = dot(D, GD);
    SCALE = *DELTA / std::sqrt(DD);
    if (SP * DHD < ZERO) SCALE = -SCALE;
    double temp = ZERO;
    if (SP * SP > 0.99 * DD * GG) temp = ONE;
    TAU = SCALE * (std::fabs(SP) + HALF * SCALE * std::fabs(DHD));
    if (GG * DELSQ < 0.01 * TAU * TAU) temp = ONE;
    for (long_int i = 1; i <= n; ++i) {
        d(i) = SCALE * d(i);
        gd(i) = SCALE * gd(i);
        s(i) = gc(i) + temp * gd(i);
    }

    for (;;) {
        // S := the part of S orthogonal to D, with the length of D.
        ++ITERC;
        DD = dot(D, D);
        SP = dot(D, S);
        SS = dot(S, S);
        temp = DD * SS - SP * SP;
        if (temp <= 1.0e-8 * DD * SS) return 0;
        DENOM = std::sqrt(temp);
        for (long_int i = 1; i <= n; ++i) {
            s(i) = (DD * s(i) - SP * d(i)) / DENOM;
            w(i) = ZERO;
        }

        // Coefficients of the Lagrange function on the circle of D and S.
        for (long_int k = 1; k <= npt; ++k) {
            const double sum = hcol(k) * point_dot(k, S);
            for (long_int i = 1; i <= n; ++i) w(i) += sum * xpt(k, i);
        }
        CF1 = HALF * dot(S, W);
        CF2 = dot(D, GC);
        CF3 = dot(S, GC);
        CF4 = HALF * dot(D, GD) - CF1;
        CF5 = dot(S, GD);

        // Sampled search for the angle of largest modulus.
        TAUBEG = CF1 + CF2 + CF4;
        TAUMAX = TAUBEG;
        TAUOLD = TAUBEG;
        ISAVE = 0;
        IU = IU_SAMPLES;
        temp = twopi / static_cast<double>(IU + 1);
        for (long_int i = 1; i <= IU; ++i) {
            ANGLE = static_cast<double>(i) * temp;
            TAU = circle_value(ANGLE);
            if (std::fabs(TAU) > std::fabs(TAUMAX)) {
                TAUMAX = TAU;
                ISAVE = i;
                TEMPA = TAUOLD;
            } else if (i == ISAVE + 1) {
                TEMPB = TAU;
            }
            TAUOLD = TAU;
        }

        // Refinement by the parabola through the best sample and its two
        // neighbours on the circle.
        if (ISAVE == 0) TEMPA = TAU;
        if (ISAVE == IU) TEMPB = TAUBEG;
        STEP = ZERO;
        TEMPA -= TAUMAX;
        TEMPB -= TAUMAX;
        if (TEMPA != TEMPB) STEP = HALF * (TEMPA - TEMPB) / (TEMPA + TEMPB);
        ANGLE = temp * (static_cast<double>(ISAVE) + STEP);

        // Turn D; stop when the plane gave too little, or after N planes.
        TAU = circle_value(ANGLE);
        CTH = std::cos(ANGLE);
        STH = std::sin(ANGLE);
        for (long_int i = 1; i <= n; ++i) {
            d(i) = CTH * d(i) + STH * s(i);
            gd(i) = CTH * gd(i) + STH * w(i);
            s(i) = gc(i) + gd(i);
        }
        if (std::fabs(TAU) <= 1.1 * std::fabs(TAUBEG)) return 0;
        if (ITERC >= n) return 0;
    }
}
