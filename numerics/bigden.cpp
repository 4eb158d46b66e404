// BIGDEN: the alternative geometry step of NEWUOB, used when the step of
// BIGLAG would leave the denominator of the update with too much
// cancellation. It turns D, keeping its length, in a sequence of planes (at
// most N) to make the modulus of the denominator ALPHA BETA + TAU^2 large.
//
// On the circle D cos(t) + S sin(t), BETA and the denominator are
// trigonometric polynomials of degree 4 in t; their nine coefficients (DEN,
// DENEX) come from five vectors WVEC and their products with H, PROD. At the
// end W, VLAG and BETA are those of the returned step, as NEWUOB needs them.
//
// The file, in the order of a call:
//   dot, point_dot, distance_squared, offset_dot  scalar products of the data
//   set_angle, series                 the polynomials of degree 4 at an angle
//   bigden_first_direction            S of the first plane, and whether one exists
//   bigden_column_of_h                W(N + 1 .. N + NPT) and ALPHA from column KNEW of H
//   bigden_orthogonalize_s            S orthogonal to D, with the length of D
//   bigden_beta_without_h             the coefficients of BETA that need no H
//   bigden_five_vectors               WVEC, whose combination is w on the circle
//   bigden_multiply_by_h              PROD := H WVEC
//   bigden_subtract_h_part            the rest of the coefficients of BETA
//   bigden_denominator_coefficients   DENEX, those of ALPHA BETA + TAU^2
//   bigden_search_angle               the angle of largest modulus on the circle
//   bigden_turn_step                  D, W, VLAG and BETA at that angle
//   bigden_plane_gained_enough        whether another plane is worth searching
//   bigden_next_direction             S of the next plane from the gradient
//   bigden_returned_vectors           W and VLAG of the returned step
//   BIGDEN                            the planes, one after another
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
long_int nptm;
long_int idz;
long_int kopt;
long_int knew;
double* xopt_arg;
double* xpt_arg;
double* bmat_arg;
double* zmat_arg;
double* d_arg;
double* w_arg;
double* vlag_arg;
double* s_arg;
double* wvec_arg;
double* prod_arg;

double& xopt(long_int i) { return xopt_arg[i - 1]; }
double& xpt(long_int k, long_int i) { return xpt_arg[(i - 1) * npt + (k - 1)]; }
double& bmat(long_int i, long_int j) { return bmat_arg[(j - 1) * ndim + (i - 1)]; }
double& zmat(long_int i, long_int j) { return zmat_arg[(j - 1) * npt + (i - 1)]; }
double& d(long_int i) { return d_arg[i - 1]; }
double& w(long_int i) { return w_arg[i - 1]; }
double& vlag(long_int i) { return vlag_arg[i - 1]; }
double& s(long_int i) { return s_arg[i - 1]; }
double& wvec(long_int i, long_int j) { return wvec_arg[(j - 1) * ndim + (i - 1)]; }
double& prod(long_int i, long_int j) { return prod_arg[(j - 1) * ndim + (i - 1)]; }

// Columns of ZMAT before IDZ enter H with the minus sign.
double signed_zmat_column(long_int j) { return j < idz ? -ONE : ONE; }

// Working variables that the phases hand on to each other (DEN, DENEX, PAR
// indexed from 1).
struct Working {
    // The coefficients of BETA and of the denominator, and PAR, the angle's
    // terms (1, cos t, sin t, ..., sin 4t), or products while they are formed.
    double DEN[10], DENEX[10], PAR[10];
    // D.D, D.S, S.S, |XOPT|^2 and the Gram determinant of D and S.
    double DD, DS, SS, XOPTSQ, SSDEN;
    // XOPT.D and XOPT.S on the current plane.
    double XOPTD, XOPTS;
    // The least parallel point while the first direction is chosen.
    double DTEST, DSTEMP, SSTEMP;
    // The denominator: the best of the earlier planes (DENSAV), at the start
    // of the current circle (DENOLD), at its best sample and then at the
    // chosen angle (DENMAX), at the sample before the current one (SUMOLD).
    double DENSAV, DENOLD, DENMAX, SUMOLD;
    double ANGLE, STEP, TAU, ALPHA, TEMPA, TEMPB, TEMPC;
    long_int KSAV, ITERC, ISAVE, IU, NW, JC;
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

// |XPT(K, .) - XOPT|^2 and D . (XPT(K, .) - XOPT).
double distance_squared(long_int k)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += (xpt(k, i) - xopt(i)) * (xpt(k, i) - xopt(i));
    return sum;
}
double offset_dot(long_int k)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += d(i) * (xpt(k, i) - xopt(i));
    return sum;
}

// PAR := (1, cos t, sin t, cos 2t, sin 2t, cos 3t, sin 3t, cos 4t, sin 4t).
void set_angle(double angle)
{
    v.PAR[1] = ONE;
    v.PAR[2] = std::cos(angle);
    v.PAR[3] = std::sin(angle);
    for (long_int j = 4; j <= 8; j += 2) {
        v.PAR[j] = v.PAR[2] * v.PAR[j - 2] - v.PAR[3] * v.PAR[j - 1];
        v.PAR[j + 1] = v.PAR[2] * v.PAR[j - 1] + v.PAR[3] * v.PAR[j - 2];
    }
}

// The trigonometric polynomial with coefficients c at the angle of PAR.
double series(const double* c)
{
    double sum = ZERO;
    for (long_int j = 1; j <= 9; ++j) sum += c[j] * v.PAR[j];
    return sum;
}

// The second direction of the first plane: towards point KNEW, or, when
// that is nearly parallel to D, towards the point that is least so. False
// when even that leaves no plane to search.
bool bigden_first_direction()
{
    v.DD = dot(d_arg, d_arg);
    for (long_int i = 1; i <= n; ++i) s(i) = xpt(knew, i) - xopt(i);
    v.DS = dot(d_arg, s_arg);
    v.SS = dot(s_arg, s_arg);
    v.XOPTSQ = dot(xopt_arg, xopt_arg);
    if (v.DS * v.DS > 0.99 * v.DD * v.SS) {
        v.KSAV = knew;
        v.DTEST = v.DS * v.DS / v.SS;
        for (long_int k = 1; k <= npt; ++k) {
            if (k == kopt) continue;
            v.DSTEMP = offset_dot(k);
            v.SSTEMP = distance_squared(k);
            if (v.DSTEMP * v.DSTEMP / v.SSTEMP < v.DTEST) {
                v.KSAV = k;
                v.DTEST = v.DSTEMP * v.DSTEMP / v.SSTEMP;
                v.DS = v.DSTEMP;
                v.SS = v.SSTEMP;
            }
        }
        for (long_int i = 1; i <= n; ++i) s(i) = xpt(v.KSAV, i) - xopt(i);
    }
    v.SSDEN = v.DD * v.SS - v.DS * v.DS;
    return !(v.SSDEN <= 1.0e-8 * v.DD * v.SS);
}

// W(N + 1 .. N + NPT) := the first NPT components of column KNEW of H.
void bigden_column_of_h()
{
    for (long_int k = 1; k <= npt; ++k) w(n + k) = ZERO;
    for (long_int j = 1; j <= nptm; ++j) {
        const double temp = signed_zmat_column(j) * zmat(knew, j);
        for (long_int k = 1; k <= npt; ++k) w(n + k) += temp * zmat(k, j);
    }
    v.ALPHA = w(n + knew);
}

// S := the part of S orthogonal to D, with the length of D.
void bigden_orthogonalize_s()
{
    const double temp = std::sqrt(v.SSDEN);
    v.XOPTD = ZERO;
    v.XOPTS = ZERO;
    for (long_int i = 1; i <= n; ++i) {
        s(i) = (v.DD * s(i) - v.DS * d(i)) / temp;
        v.XOPTD += xopt(i) * d(i);
        v.XOPTS += xopt(i) * s(i);
    }
}

// The part of BETA that needs no product with H.
void bigden_beta_without_h()
{
    v.TEMPA = HALF * v.XOPTD * v.XOPTD;
    v.TEMPB = HALF * v.XOPTS * v.XOPTS;
    v.DEN[1] = v.DD * (v.XOPTSQ + HALF * v.DD) + v.TEMPA + v.TEMPB;
    v.DEN[2] = TWO * v.XOPTD * v.DD;
    v.DEN[3] = TWO * v.XOPTS * v.DD;
    v.DEN[4] = v.TEMPA - v.TEMPB;
    v.DEN[5] = v.XOPTD * v.XOPTS;
    for (long_int i = 6; i <= 9; ++i) v.DEN[i] = ZERO;
}

// The five vectors whose combination by PAR(1..5) is the vector w of the
// point XOPT + D cos(t) + S sin(t).
void bigden_five_vectors()
{
    for (long_int k = 1; k <= npt; ++k) {
        const double a = point_dot(k, d_arg);
        const double b = point_dot(k, s_arg);
        const double c0 = point_dot(k, xopt_arg);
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
}

// PROD := H WVEC, column by column; only columns 2 and 3 of WVEC have
// components beyond NPT.
void bigden_multiply_by_h()
{
    for (v.JC = 1; v.JC <= 5; ++v.JC) {
        v.NW = (v.JC == 2 || v.JC == 3) ? ndim : npt;
        for (long_int k = 1; k <= npt; ++k) prod(k, v.JC) = ZERO;
        for (long_int j = 1; j <= nptm; ++j) {
            double sum = ZERO;
            for (long_int i = 1; i <= npt; ++i) sum += zmat(i, j) * wvec(i, v.JC);
            sum *= signed_zmat_column(j);
            for (long_int k = 1; k <= npt; ++k) prod(k, v.JC) += sum * zmat(k, j);
        }
        if (v.NW == ndim) {
            for (long_int k = 1; k <= npt; ++k) {
                double sum = ZERO;
                for (long_int j = 1; j <= n; ++j) sum += bmat(k, j) * wvec(npt + j, v.JC);
                prod(k, v.JC) += sum;
            }
        }
        for (long_int j = 1; j <= n; ++j) {
            double sum = ZERO;
            for (long_int i = 1; i <= v.NW; ++i) sum += bmat(i, j) * wvec(i, v.JC);
            prod(npt + j, v.JC) = sum;
        }
    }
}

// Subtract the part of BETA that depends on the products with H.
void bigden_subtract_h_part()
{
    for (long_int k = 1; k <= ndim; ++k) {
        double p[6], q[6];
        double sum = ZERO;
        for (long_int i = 1; i <= 5; ++i) {
            p[i] = prod(k, i);
            q[i] = wvec(k, i);
            v.PAR[i] = HALF * p[i] * q[i];
            sum += v.PAR[i];
        }
        v.DEN[1] -= v.PAR[1] + sum;
        v.TEMPA = p[1] * q[2] + p[2] * q[1];
        v.TEMPB = p[2] * q[4] + p[4] * q[2];
        v.TEMPC = p[3] * q[5] + p[5] * q[3];
        v.DEN[2] -= v.TEMPA + HALF * (v.TEMPB + v.TEMPC);
        v.DEN[6] -= HALF * (v.TEMPB - v.TEMPC);
        v.TEMPA = p[1] * q[3] + p[3] * q[1];
        v.TEMPB = p[2] * q[5] + p[5] * q[2];
        v.TEMPC = p[3] * q[4] + p[4] * q[3];
        v.DEN[3] -= v.TEMPA + HALF * (v.TEMPB - v.TEMPC);
        v.DEN[7] -= HALF * (v.TEMPB + v.TEMPC);
        v.DEN[4] -= (p[1] * q[4] + p[4] * q[1]) + v.PAR[2] - v.PAR[3];
        v.DEN[5] -= (p[1] * q[5] + p[5] * q[1]) + HALF * (p[2] * q[3] + p[3] * q[2]);
        v.DEN[8] -= v.PAR[4] - v.PAR[5];
        v.DEN[9] -= HALF * (p[4] * q[5] + p[5] * q[4]);
    }
}

// Coefficients of the denominator ALPHA BETA + TAU^2.
void bigden_denominator_coefficients()
{
    double q[6];
    double sum = ZERO;
    for (long_int i = 1; i <= 5; ++i) {
        q[i] = prod(knew, i);
        v.PAR[i] = HALF * q[i] * q[i];
        sum += v.PAR[i];
    }
    v.DENEX[1] = v.ALPHA * v.DEN[1] + v.PAR[1] + sum;
    v.DENEX[2] = v.ALPHA * v.DEN[2] + TWO * q[1] * q[2] + q[2] * q[4] + q[3] * q[5];
    v.DENEX[6] = v.ALPHA * v.DEN[6] + q[2] * q[4] - q[3] * q[5];
    v.DENEX[3] = v.ALPHA * v.DEN[3] + TWO * q[1] * q[3] + q[2] * q[5] - q[3] * q[4];
    v.DENEX[7] = v.ALPHA * v.DEN[7] + q[2] * q[5] + q[3] * q[4];
    v.DENEX[4] = v.ALPHA * v.DEN[4] + TWO * q[1] * q[4] + v.PAR[2] - v.PAR[3];
    v.DENEX[5] = v.ALPHA * v.DEN[5] + TWO * q[1] * q[5] + q[2] * q[3];
    v.DENEX[8] = v.ALPHA * v.DEN[8] + v.PAR[4] - v.PAR[5];
    v.DENEX[9] = v.ALPHA * v.DEN[9] + q[4] * q[5];
}

// ANGLE := the angle of largest modulus of the denominator on the circle.
void bigden_search_angle()
{
    // Sampled search over the circle.
    const double twopi = 8.0 * std::atan(ONE);
    double sum = v.DENEX[1] + v.DENEX[2] + v.DENEX[4] + v.DENEX[6] + v.DENEX[8];
    v.DENOLD = sum;
    v.DENMAX = sum;
    v.ISAVE = 0;
    v.IU = IU_SAMPLES;
    const double temp = twopi / static_cast<double>(v.IU + 1);
    for (long_int i = 1; i <= v.IU; ++i) {
        v.ANGLE = static_cast<double>(i) * temp;
        set_angle(v.ANGLE);
        v.SUMOLD = sum;
        sum = series(v.DENEX);
        if (std::fabs(sum) > std::fabs(v.DENMAX)) {
            v.DENMAX = sum;
            v.ISAVE = i;
            v.TEMPA = v.SUMOLD;
        } else if (i == v.ISAVE + 1) {
            v.TEMPB = sum;
        }
    }

    // Refinement by the parabola through the best sample and its two
    // neighbours on the circle.
    if (v.ISAVE == 0) v.TEMPA = sum;
    if (v.ISAVE == v.IU) v.TEMPB = v.DENOLD;
    v.STEP = ZERO;
    v.TEMPA -= v.DENMAX;
    v.TEMPB -= v.DENMAX;
    if (v.TEMPA != v.TEMPB) v.STEP = HALF * (v.TEMPA - v.TEMPB) / (v.TEMPA + v.TEMPB);
    v.ANGLE = temp * (static_cast<double>(v.ISAVE) + v.STEP);
}

// BETA, the denominator, VLAG and the step at ANGLE; W := XOPT + D, with
// D.W and W.W in TEMPA and TEMPB for the next direction.
void bigden_turn_step(double* beta)
{
    set_angle(v.ANGLE);
    *beta = series(v.DEN);
    v.DENMAX = series(v.DENEX);
    for (long_int k = 1; k <= ndim; ++k) {
        double value = ZERO;
        for (long_int j = 1; j <= 5; ++j) value += prod(k, j) * v.PAR[j];
        vlag(k) = value;
    }
    v.TAU = vlag(knew);
    for (long_int i = 1; i <= n; ++i) {
        d(i) = v.PAR[2] * d(i) + v.PAR[3] * s(i);
        w(i) = xopt(i) + d(i);
    }
    v.DD = dot(d_arg, d_arg);
    v.TEMPA = dot(d_arg, w_arg);
    v.TEMPB = dot(w_arg, w_arg);
}

// Stop after N planes, or when the plane gained too little.
bool bigden_plane_gained_enough()
{
    if (v.ITERC >= n) return false;
    if (v.ITERC > 1) v.DENSAV = std::fmax(v.DENSAV, v.DENOLD);
    if (std::fabs(v.DENMAX) <= 1.1 * std::fabs(v.DENSAV)) return false;
    v.DENSAV = v.DENMAX;
    return true;
}

// The next second direction: half the gradient of the denominator with
// respect to D. False when it is too nearly parallel to D.
bool bigden_next_direction()
{
    for (long_int i = 1; i <= n; ++i) {
        const double temp = v.TEMPA * xopt(i) + v.TEMPB * d(i) - vlag(npt + i);
        s(i) = v.TAU * bmat(knew, i) + v.ALPHA * temp;
    }
    for (long_int k = 1; k <= npt; ++k) {
        const double factor = (v.TAU * w(n + k) - v.ALPHA * vlag(k)) * point_dot(k, w_arg);
        for (long_int i = 1; i <= n; ++i) s(i) += factor * xpt(k, i);
    }
    v.SS = dot(s_arg, s_arg);
    v.DS = dot(d_arg, s_arg);
    v.SSDEN = v.DD * v.SS - v.DS * v.DS;
    return v.SSDEN >= 1.0e-8 * v.DD * v.SS;
}

// W and VLAG of the returned step.
void bigden_returned_vectors()
{
    for (long_int k = 1; k <= ndim; ++k) {
        double value = ZERO;
        for (long_int j = 1; j <= 5; ++j) value += wvec(k, j) * v.PAR[j];
        w(k) = value;
    }
    vlag(kopt) += ONE;
}

}  // namespace

int BIGDEN(long_int* N, long_int* NPT, double* XOPT, double* XPT, double* BMAT, double* ZMAT, long_int* IDZ,
           long_int* NDIM, long_int* KOPT, long_int* KNEW, double* D, double* W, double* VLAG, double* BETA,
           double* S, double* WVEC, double* PROD)
{
    n = *N;
    npt = *NPT;
    ndim = *NDIM;
    nptm = npt - n - 1;
    idz = *IDZ;
    kopt = *KOPT;
    knew = *KNEW;
    xopt_arg = XOPT;
    xpt_arg = XPT;
    bmat_arg = BMAT;
    zmat_arg = ZMAT;
    d_arg = D;
    w_arg = W;
    vlag_arg = VLAG;
    s_arg = S;
    wvec_arg = WVEC;
    prod_arg = PROD;

    // Without a second direction there is no plane to search: the caller's
    // step and its W, VLAG and BETA stand.
    if (!bigden_first_direction()) return 0;
    v.ITERC = 0;
    v.DENSAV = ZERO;
    bigden_column_of_h();

    // One plane a pass: the coefficients of BETA and of the denominator on
    // its circle, then the turn of D to the best angle.
    for (;;) {
        ++v.ITERC;
        bigden_orthogonalize_s();
        bigden_beta_without_h();
        bigden_five_vectors();
        bigden_multiply_by_h();
        bigden_subtract_h_part();
        bigden_denominator_coefficients();
        bigden_search_angle();
        bigden_turn_step(BETA);
        if (!bigden_plane_gained_enough()) break;
        if (!bigden_next_direction()) break;
    }
    bigden_returned_vectors();
    return 0;
}
