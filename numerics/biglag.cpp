// BIGLAG: the geometry step of NEWUOB, a step D of length DELTA from XOPT
// that makes the modulus of the KNEW-th Lagrange function large, so that the
// new point keeps the interpolation set well poised.
//
// It starts along the line to the point KNEW (or a steeper direction when the
// function's gradient suggests one) and then searches over the angle in a
// sequence of planes through D, at most N of them, while the value still
// grows by more than a tenth.
//
// The file, in the order of a call:
//   dot, point_dot, circle_value     scalar products and the function on the circle
//   biglag_column_of_h               HCOL and ALPHA from column KNEW of H
//   biglag_distance_to_knew          |XPT(KNEW, .) - XOPT|^2
//   biglag_gradients                 GC and GD of the Lagrange function
//   biglag_first_plane               D of length DELTA and S of the first plane
//   biglag_orthogonalize_s           S orthogonal to D, with the length of D
//   biglag_circle_coefficients       the Lagrange function on that circle
//   biglag_search_angle              the angle of largest modulus
//   biglag_turn_d                    D turned, and whether another plane is worth it
//   BIGLAG                           the planes, one after another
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
long_int nptm;
long_int idz;
long_int knew;
double* xopt_arg;
double* xpt_arg;
double* bmat_arg;
double* zmat_arg;
double* d_arg;
double* hcol_arg;
double* gc_arg;
double* gd_arg;
double* s_arg;
double* w_arg;

double& xopt(long_int i) { return xopt_arg[i - 1]; }
double& xpt(long_int k, long_int i) { return xpt_arg[(i - 1) * npt + (k - 1)]; }
double& bmat(long_int i, long_int j) { return bmat_arg[(j - 1) * ndim + (i - 1)]; }
double& zmat(long_int i, long_int j) { return zmat_arg[(j - 1) * npt + (i - 1)]; }
double& d(long_int i) { return d_arg[i - 1]; }
double& hcol(long_int k) { return hcol_arg[k - 1]; }
double& gc(long_int i) { return gc_arg[i - 1]; }
double& gd(long_int i) { return gd_arg[i - 1]; }
double& s(long_int i) { return s_arg[i - 1]; }
double& w(long_int i) { return w_arg[i - 1]; }

// Working variables that the phases hand on to each other.
struct Working {
    // The square of DELTA; D.D, |GC|^2, D.GC or D.S, S.S, D.GD.
    double DELSQ, DD, GG, SP, SS, DHD;
    // The first scaling of D; the value of the function; the length of the
    // part of S orthogonal to D.
    double SCALE, TAU, DENOM;
    // The function on the circle, CF1 + (CF2 + CF4 cos t) cos t
    // + (CF3 + CF5 cos t) sin t.
    double CF1, CF2, CF3, CF4, CF5;
    // The function at the start of the circle, at the best sample, at the
    // sample before; the angle, its cosine and sine and the correction of
    // the parabola through the neighbours TEMPA, TEMPB of the best sample.
    double TAUBEG, TAUMAX, TAUOLD, ANGLE, CTH, STH, STEP, TEMPA, TEMPB;
    long_int ITERC, ISAVE, IU;
};
Working v;

double dot(const double* a, const double* b)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += a[i - 1] * b[i - 1];
    return sum;
}

// Scalar product of row K of XPT with the vector a.
double point_dot(long_int k, const double* a)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += xpt(k, i) * a[i - 1];
    return sum;
}

// The Lagrange function on the circle D cos(angle) + S sin(angle), apart
// from a constant.
double circle_value(double angle)
{
    const double cth = std::cos(angle);
    const double sth = std::sin(angle);
    return v.CF1 + (v.CF2 + v.CF4 * cth) * cth + (v.CF3 + v.CF5 * cth) * sth;
}

// HCOL := the first NPT components of column KNEW of H.
void biglag_column_of_h(double* alpha)
{
    for (long_int k = 1; k <= npt; ++k) hcol(k) = ZERO;
    for (long_int j = 1; j <= nptm; ++j) {
        double temp = zmat(knew, j);
        if (j < idz) temp = -temp;
        for (long_int k = 1; k <= npt; ++k) hcol(k) += temp * zmat(k, j);
    }
    *alpha = hcol(knew);
}

// DD := the squared distance of point KNEW from XOPT.
void biglag_distance_to_knew()
{
    v.DD = ZERO;
    for (long_int i = 1; i <= n; ++i) v.DD += (xpt(knew, i) - xopt(i)) * (xpt(knew, i) - xopt(i));
}

// D := the line to point KNEW; the gradient GC of the Lagrange function at
// XOPT and its second derivative matrix times D, GD.
void biglag_gradients()
{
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
}

// Scale D to length DELTA, in the direction that increases the modulus;
// S is the second direction of the first plane.
void biglag_first_plane(double delta)
{
    v.GG = dot(gc_arg, gc_arg);
    v.SP = dot(d_arg, gc_arg);
    v.DHD = dot(d_arg, gd_arg);
    v.SCALE = delta / std::sqrt(v.DD);
    if (v.SP * v.DHD < ZERO) v.SCALE = -v.SCALE;
    double temp = ZERO;
    if (v.SP * v.SP > 0.99 * v.DD * v.GG) temp = ONE;
    v.TAU = v.SCALE * (std::fabs(v.SP) + HALF * v.SCALE * std::fabs(v.DHD));
    if (v.GG * v.DELSQ < 0.01 * v.TAU * v.TAU) temp = ONE;
    for (long_int i = 1; i <= n; ++i) {
        d(i) = v.SCALE * d(i);
        gd(i) = v.SCALE * gd(i);
        s(i) = gc(i) + temp * gd(i);
    }
}

// S := the part of S orthogonal to D, with the length of D. False when S
// is too nearly parallel to D to give a plane.
bool biglag_orthogonalize_s()
{
    v.DD = dot(d_arg, d_arg);
    v.SP = dot(d_arg, s_arg);
    v.SS = dot(s_arg, s_arg);
    const double temp = v.DD * v.SS - v.SP * v.SP;
    if (temp <= 1.0e-8 * v.DD * v.SS) return false;
    v.DENOM = std::sqrt(temp);
    for (long_int i = 1; i <= n; ++i) {
        s(i) = (v.DD * s(i) - v.SP * d(i)) / v.DENOM;
        w(i) = ZERO;
    }
    return true;
}

// Coefficients of the Lagrange function on the circle of D and S; W := the
// second derivative matrix times S.
void biglag_circle_coefficients()
{
    for (long_int k = 1; k <= npt; ++k) {
        const double sum = hcol(k) * point_dot(k, s_arg);
        for (long_int i = 1; i <= n; ++i) w(i) += sum * xpt(k, i);
    }
    v.CF1 = HALF * dot(s_arg, w_arg);
    v.CF2 = dot(d_arg, gc_arg);
    v.CF3 = dot(s_arg, gc_arg);
    v.CF4 = HALF * dot(d_arg, gd_arg) - v.CF1;
    v.CF5 = dot(s_arg, gd_arg);
}

// ANGLE := the angle of largest modulus of the function on the circle.
void biglag_search_angle()
{
    // Sampled search over the circle.
    const double twopi = 8.0 * std::atan(ONE);
    v.TAUBEG = v.CF1 + v.CF2 + v.CF4;
    v.TAUMAX = v.TAUBEG;
    v.TAUOLD = v.TAUBEG;
    v.ISAVE = 0;
    v.IU = IU_SAMPLES;
    const double temp = twopi / static_cast<double>(v.IU + 1);
    for (long_int i = 1; i <= v.IU; ++i) {
        v.ANGLE = static_cast<double>(i) * temp;
        v.TAU = circle_value(v.ANGLE);
        if (std::fabs(v.TAU) > std::fabs(v.TAUMAX)) {
            v.TAUMAX = v.TAU;
            v.ISAVE = i;
            v.TEMPA = v.TAUOLD;
        } else if (i == v.ISAVE + 1) {
            v.TEMPB = v.TAU;
        }
        v.TAUOLD = v.TAU;
    }

    // Refinement by the parabola through the best sample and its two
    // neighbours on the circle.
    if (v.ISAVE == 0) v.TEMPA = v.TAU;
    if (v.ISAVE == v.IU) v.TEMPB = v.TAUBEG;
    v.STEP = ZERO;
    v.TEMPA -= v.TAUMAX;
    v.TEMPB -= v.TAUMAX;
    if (v.TEMPA != v.TEMPB) v.STEP = HALF * (v.TEMPA - v.TEMPB) / (v.TEMPA + v.TEMPB);
    v.ANGLE = temp * (static_cast<double>(v.ISAVE) + v.STEP);
}

// Turn D to ANGLE; false when the plane gave too little, or after N planes.
bool biglag_turn_d()
{
    v.TAU = circle_value(v.ANGLE);
    v.CTH = std::cos(v.ANGLE);
    v.STH = std::sin(v.ANGLE);
    for (long_int i = 1; i <= n; ++i) {
        d(i) = v.CTH * d(i) + v.STH * s(i);
        gd(i) = v.CTH * gd(i) + v.STH * w(i);
        s(i) = gc(i) + gd(i);
    }
    if (std::fabs(v.TAU) <= 1.1 * std::fabs(v.TAUBEG)) return false;
    return v.ITERC < n;
}

}  // namespace

int BIGLAG(long_int* N, long_int* NPT, double* XOPT, double* XPT, double* BMAT, double* ZMAT, long_int* IDZ,
           long_int* NDIM, long_int* KNEW, double* DELTA, double* D, double* ALPHA, double* HCOL, double* GC,
           double* GD, double* S, double* W)
{
    n = *N;
    npt = *NPT;
    ndim = *NDIM;
    nptm = npt - n - 1;
    idz = *IDZ;
    knew = *KNEW;
    xopt_arg = XOPT;
    xpt_arg = XPT;
    bmat_arg = BMAT;
    zmat_arg = ZMAT;
    d_arg = D;
    hcol_arg = HCOL;
    gc_arg = GC;
    gd_arg = GD;
    s_arg = S;
    w_arg = W;
    v.DELSQ = *DELTA * *DELTA;
    v.ITERC = 0;
    biglag_column_of_h(ALPHA);

    // A point KNEW at XOPT gives no line to start along: D stays as it is.
    biglag_distance_to_knew();
    if (v.DD == ZERO) return 0;
    biglag_gradients();
    biglag_first_plane(*DELTA);

    // One plane a pass: the function on its circle, then the turn of D to
    // the best angle.
    for (;;) {
        ++v.ITERC;
        if (!biglag_orthogonalize_s()) return 0;
        biglag_circle_coefficients();
        biglag_search_angle();
        if (!biglag_turn_d()) return 0;
    }
}
