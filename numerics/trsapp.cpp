// TRSAPP: the trial step of NEWUOB, an approximate minimizer of the quadratic
// model within the trust region |STEP| <= DELTA around XOPT.
//
// Truncated conjugate gradients run from STEP = 0 until the step is accurate
// enough or reaches the boundary; on the boundary, an alternative iteration
// turns STEP within the plane of STEP and the model gradient by the angle that
// minimizes the model, as long as that still reduces it noticeably. CRVMIN is
// the least curvature met along the conjugate directions (0 once the boundary
// is reached), which NEWUOB uses when it decides to reduce RHO.
//
// The file, in the order of a call:
//   dot, multiply_by_hessian, gradient_norm_squared   products with the model
//   turned_value                     the model on the circle of STEP and D
//   trsapp_start_steepest_descent    the gradient at XOPT and the first direction
//   trsapp_step_along_direction      one conjugate gradient step, and CRVMIN
//   trsapp_next_conjugate_direction  the next direction after that step
//   trsapp_truncated_cg              the steps until accurate or on the boundary
//   trsapp_turn_may_help             whether a turn on the boundary can still gain
//   trsapp_direction_in_plane        D orthogonal to STEP in the plane of the gradient
//   trsapp_circle_coefficients       the model on that circle
//   trsapp_search_angle              the angle of least model value
//   trsapp_turn_step                 STEP turned, and whether to turn again
//   trsapp_rotate_on_boundary        the turns, until one gains too little
//   TRSAPP                           the two iterations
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
double* step_arg;
double* d_arg;
double* g_arg;
double* hd_arg;
double* hs_arg;

double& xpt(long_int k, long_int i) { return xpt_arg[(i - 1) * npt + (k - 1)]; }
double& hq(long_int ih) { return hq_arg[ih - 1]; }
double& pq(long_int k) { return pq_arg[k - 1]; }
double& step(long_int i) { return step_arg[i - 1]; }
double& d(long_int i) { return d_arg[i - 1]; }
double& g(long_int i) { return g_arg[i - 1]; }
double& hd(long_int i) { return hd_arg[i - 1]; }
double& hs(long_int i) { return hs_arg[i - 1]; }

// Working variables that the phases hand on to each other.
struct Working {
    // The square of the radius; D.D, D.STEP, STEP.STEP; |gradient|^2 now, at
    // the start and before the last step.
    double DELSQ, DD, DS, SS, GG, GGBEG, GGSAV;
    // A conjugate gradient step: the step to the boundary, the step taken,
    // the curvature D.HD and the reductions of the model by the step and in
    // all.
    double BSTEP, ALPHA, DHD, QADD, QRED;
    // A turn: products of STEP and D with the gradient G and with M STEP and
    // M D, the cosine of the angle of STEP with the gradient.
    double SG, SHS, SGK, ANGTEST, DG, DHS, CF;
    // The model on the circle: at the start, the sample before, the least
    // sample, the current sample; the angle and its cosine and sine.
    double QBEG, QSAV, QMIN, QNEW, ANGLE, CTH, STH;
    // The reduction by the turn and its ratio to all so far; the neighbours
    // of the best sample.
    double REDUC, RATIO, TEMPA, TEMPB;
    long_int ITERC, ITERMAX, ITERSW, ISAVE, IU;
};
Working v;

double dot(const double* a, const double* b)
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += a[i - 1] * b[i - 1];
    return sum;
}

// HD := M D for the model's second derivative matrix M: the implicit part
// through the interpolation points, then the explicit packed part.
void multiply_by_hessian()
{
    for (long_int i = 1; i <= n; ++i) hd(i) = ZERO;
    for (long_int k = 1; k <= npt; ++k) {
        double temp = ZERO;
        for (long_int j = 1; j <= n; ++j) temp += xpt(k, j) * d(j);
        temp *= pq(k);
        for (long_int i = 1; i <= n; ++i) hd(i) += temp * xpt(k, i);
    }
    long_int ih = 0;
    for (long_int j = 1; j <= n; ++j) {
        for (long_int i = 1; i <= j; ++i) {
            ++ih;
            if (i < j) hd(j) += hq(ih) * d(i);
            hd(i) += hq(ih) * d(j);
        }
    }
}

// |G + HS|^2, the squared model gradient at XOPT + STEP.
double gradient_norm_squared()
{
    double sum = ZERO;
    for (long_int i = 1; i <= n; ++i) sum += (g(i) + hs(i)) * (g(i) + hs(i));
    return sum;
}

// Value of the model change, apart from a constant, when STEP is replaced by
// cos(angle) STEP + sin(angle) D.
double turned_value(double cth, double sth) { return (v.SG + v.CF * cth) * cth + (v.DG + v.DHS * cth) * sth; }

// The model gradient at XOPT is GQ + M XOPT; conjugate gradients start
// along the steepest descent direction from STEP = 0. False when the
// gradient is zero: STEP = 0 is the answer.
bool trsapp_start_steepest_descent(const double* xopt, const double* gq, double* crvmin)
{
    for (long_int i = 1; i <= n; ++i) d(i) = xopt[i - 1];
    multiply_by_hessian();
    v.QRED = ZERO;
    v.DD = ZERO;
    for (long_int i = 1; i <= n; ++i) {
        step(i) = ZERO;
        hs(i) = ZERO;
        g(i) = gq[i - 1] + hd(i);
        d(i) = -g(i);
        v.DD += d(i) * d(i);
    }
    *crvmin = ZERO;
    if (v.DD == ZERO) return false;
    v.DS = ZERO;
    v.SS = ZERO;
    v.GG = v.DD;
    v.GGBEG = v.GG;
    return true;
}

// STEP := STEP + ALPHA D with ALPHA the least of the step to the boundary
// and, where the curvature along D is positive, the step to the minimum
// along D; CRVMIN takes the least such curvature.
void trsapp_step_along_direction(double* crvmin)
{
    double temp = v.DELSQ - v.SS;
    v.BSTEP = temp / (v.DS + std::sqrt(v.DS * v.DS + v.DD * temp));
    multiply_by_hessian();
    v.DHD = dot(d_arg, hd_arg);
    v.ALPHA = v.BSTEP;
    if (v.DHD > ZERO) {
        temp = v.DHD / v.DD;
        if (v.ITERC == 1) *crvmin = temp;
        *crvmin = std::fmin(*crvmin, temp);
        v.ALPHA = std::fmin(v.ALPHA, v.GG / v.DHD);
    }
    v.QADD = v.ALPHA * (v.GG - HALF * v.ALPHA * v.DHD);
    v.QRED += v.QADD;
    v.GGSAV = v.GG;
    for (long_int i = 1; i <= n; ++i) {
        step(i) += v.ALPHA * d(i);
        hs(i) += v.ALPHA * hd(i);
    }
    v.GG = gradient_norm_squared();
}

// D := the next conjugate direction, with D.D, D.STEP and STEP.STEP.
void trsapp_next_conjugate_direction()
{
    const double temp = v.GG / v.GGSAV;
    v.DD = ZERO;
    v.DS = ZERO;
    v.SS = ZERO;
    for (long_int i = 1; i <= n; ++i) {
        d(i) = temp * d(i) - g(i) - hs(i);
        v.DD += d(i) * d(i);
        v.DS += d(i) * step(i);
        v.SS += step(i) * step(i);
    }
}

// Conjugate gradient iterations until the step is accurate enough (false)
// or the boundary is reached (true).
bool trsapp_truncated_cg(double* crvmin)
{
    for (;;) {
        ++v.ITERC;
        trsapp_step_along_direction(crvmin);
        if (!(v.ALPHA < v.BSTEP)) return true;
        if (v.QADD <= 0.01 * v.QRED) return false;
        if (v.GG <= 1.0e-4 * v.GGBEG) return false;
        if (v.ITERC == v.ITERMAX) return false;
        trsapp_next_conjugate_direction();
        if (v.DS <= ZERO) return false;
        if (!(v.SS < v.DELSQ)) return true;
    }
}

// A turn on the boundary can still gain unless the gradient is small or
// STEP already points nearly against it.
bool trsapp_turn_may_help()
{
    if (v.GG <= 1.0e-4 * v.GGBEG) return false;
    v.SG = ZERO;
    v.SHS = ZERO;
    for (long_int i = 1; i <= n; ++i) {
        v.SG += step(i) * g(i);
        v.SHS += step(i) * hs(i);
    }
    v.SGK = v.SG + v.SHS;
    v.ANGTEST = v.SGK / std::sqrt(v.GG * v.DELSQ);
    return !(v.ANGTEST <= -0.99);
}

// D: length DELTA, orthogonal to STEP, in the plane with the gradient.
void trsapp_direction_in_plane()
{
    const double temp = std::sqrt(v.DELSQ * v.GG - v.SGK * v.SGK);
    const double tempa = v.DELSQ / temp;
    const double tempb = v.SGK / temp;
    for (long_int i = 1; i <= n; ++i) d(i) = tempa * (g(i) + hs(i)) - tempb * step(i);
    multiply_by_hessian();
}

// The coefficients of the model on the circle of STEP and D.
void trsapp_circle_coefficients()
{
    v.DG = ZERO;
    v.DHD = ZERO;
    v.DHS = ZERO;
    for (long_int i = 1; i <= n; ++i) {
        v.DG += d(i) * g(i);
        v.DHD += hd(i) * d(i);
        v.DHS += hd(i) * step(i);
    }
    v.CF = HALF * (v.SHS - v.DHD);
}

// ANGLE := the angle of least model value on the circle.
void trsapp_search_angle()
{
    // Sampled search over the circle.
    v.QBEG = v.SG + v.CF;
    v.QSAV = v.QBEG;
    v.QMIN = v.QBEG;
    v.ISAVE = 0;
    v.IU = IU_SAMPLES;
    const double temp = TWOPI / static_cast<double>(v.IU + 1);
    for (long_int i = 1; i <= v.IU; ++i) {
        v.ANGLE = static_cast<double>(i) * temp;
        v.CTH = std::cos(v.ANGLE);
        v.STH = std::sin(v.ANGLE);
        v.QNEW = turned_value(v.CTH, v.STH);
        if (v.QNEW < v.QMIN) {
            v.QMIN = v.QNEW;
            v.ISAVE = i;
            v.TEMPA = v.QSAV;
        } else if (i == v.ISAVE + 1) {
            v.TEMPB = v.QNEW;
        }
        v.QSAV = v.QNEW;
    }

    // Refinement by the parabola through the best sample and its two
    // neighbours on the circle.
    if (v.ISAVE == 0) v.TEMPA = v.QNEW;
    if (v.ISAVE == v.IU) v.TEMPB = v.QBEG;
    double correction = ZERO;
    v.TEMPA -= v.QMIN;
    v.TEMPB -= v.QMIN;
    if (v.TEMPA != v.TEMPB) correction = HALF * (v.TEMPA - v.TEMPB) / (v.TEMPA + v.TEMPB);
    v.ANGLE = temp * (static_cast<double>(v.ISAVE) + correction);
}

// Turn the step to ANGLE; true when another turn is worth making.
bool trsapp_turn_step()
{
    v.CTH = std::cos(v.ANGLE);
    v.STH = std::sin(v.ANGLE);
    v.REDUC = v.QBEG - (v.SG + v.CF * v.CTH) * v.CTH - (v.DG + v.DHS * v.CTH) * v.STH;
    for (long_int i = 1; i <= n; ++i) {
        step(i) = v.CTH * step(i) + v.STH * d(i);
        hs(i) = v.CTH * hs(i) + v.STH * hd(i);
    }
    v.GG = gradient_norm_squared();
    v.QRED += v.REDUC;
    v.RATIO = v.REDUC / v.QRED;
    return v.ITERC < v.ITERMAX && v.RATIO > 0.01;
}

// On the boundary: turn STEP in the plane of STEP and the gradient while
// that reduces the model noticeably.
void trsapp_rotate_on_boundary()
{
    for (;;) {
        if (!trsapp_turn_may_help()) return;
        ++v.ITERC;
        trsapp_direction_in_plane();
        trsapp_circle_coefficients();
        trsapp_search_angle();
        if (!trsapp_turn_step()) return;
    }
}

}  // namespace

int TRSAPP(long_int* N, long_int* NPT, double* XOPT, double* XPT, double* GQ, double* HQ, double* PQ,
           double* DELTA, double* STEP, double* D, double* G, double* HD, double* HS, double* CRVMIN)
{
    n = *N;
    npt = *NPT;
    xpt_arg = XPT;
    hq_arg = HQ;
    pq_arg = PQ;
    step_arg = STEP;
    d_arg = D;
    g_arg = G;
    hd_arg = HD;
    hs_arg = HS;
    v.DELSQ = *DELTA * *DELTA;
    v.ITERC = 0;
    v.ITERMAX = n;
    v.ITERSW = v.ITERMAX;

    if (!trsapp_start_steepest_descent(XOPT, GQ, CRVMIN)) return 0;
    if (!trsapp_truncated_cg(CRVMIN)) return 0;
    *CRVMIN = ZERO;
    v.ITERSW = v.ITERC;
    trsapp_rotate_on_boundary();
    return 0;
}
