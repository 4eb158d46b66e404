// NEWUOB: the calculation of NEWUOA on the arrays its workspace holds.
//
// The quadratic model interpolates the function at NPT points XBASE + XPT(K,
// .). Each iteration takes a trust-region step (TRSAPP) or, when a point lies
// too far away, a geometry step (BIGLAG, BIGDEN) that keeps the set well
// poised, evaluates the function there, replaces one interpolation point
// (UPDATE revises the inverse H of the interpolation system) and updates the
// model by the least change of its second derivatives in the Frobenius
// norm. The trust-region radius DELTA never falls below the resolution RHO,
// which is reduced from RHOBEG to RHOEND when the steps no longer help.
#include <cmath>

#include "fortran_io.h"
#include "long_int.h"
#include "newuoa_routines.h"

namespace {

constexpr double HALF = 0.5;
constexpr double ONE = 1.0;
constexpr double TENTH = 0.1;
constexpr double ZERO = 0.0;

// Report layouts.
const char* const BUDGET_FORMAT = "(/4X,'Return from NEWUOA because CALFUN has been',' called MAXFUN times.')";
const char* const FUNCTION_VALUE_FORMAT =
    "(/4X,'Function number',I6,'    F =',1PD18.10,'    The corresponding X is:'/(2X,5D15.6))";
const char* const NO_REDUCTION_FORMAT =
    "(/4X,'Return from NEWUOA because a trust',' region step has failed to reduce Q.')";
const char* const RHO_SPACING_FORMAT = "(5X)";
const char* const NEW_RHO_FORMAT = "(/4X,'New RHO =',1PD11.4,5X,'Number of',' function values =',I6)";
const char* const LEAST_VALUE_FORMAT =
    "(4X,'Least value of F =',1PD23.15,9X,'The corresponding X is:'/(2X,5D15.6))";
const char* const RETURN_FORMAT = "(/4X,'At the return from NEWUOA',5X,'Number of function values =',I6)";

// The phases of an iteration, named after where control goes next.
enum class Next {
    NewResolution,   // a new RHO (or the first): count evaluations afresh
    TrustRegion,     // trust-region step and its length test
    PrepareStep,     // base shift, geometry step, VLAG and BETA
    Evaluate,        // the function at the step, the model update
    FarPoints,       // look for a point to move by a geometry step
    ReduceResolution,
    Return,
};

// Arguments of the current call and their 1-based accessors.
long_int n;
long_int npt;
long_int ndim;
long_int nptm;
long_int* n_arg;
long_int* npt_arg;
long_int* ndim_arg;
double* x_arg;
double rhobeg;
double rhoend;
long_int iprint;
double* xbase_arg;
double* xopt_arg;
double* xnew_arg;
double* xpt_arg;
double* fval_arg;
double* gq_arg;
double* hq_arg;
double* pq_arg;
double* bmat_arg;
double* zmat_arg;
double* d_arg;
double* vlag_arg;
double* w_arg;
NEWUOA_CALFUN calfun;

double& x(long_int i) { return x_arg[i - 1]; }
double& xbase(long_int i) { return xbase_arg[i - 1]; }
double& xopt(long_int i) { return xopt_arg[i - 1]; }
double& xnew(long_int i) { return xnew_arg[i - 1]; }
double& xpt(long_int k, long_int i) { return xpt_arg[(i - 1) * npt + (k - 1)]; }
double& fval(long_int k) { return fval_arg[k - 1]; }
double& gq(long_int i) { return gq_arg[i - 1]; }
double& hq(long_int ih) { return hq_arg[ih - 1]; }
double& pq(long_int k) { return pq_arg[k - 1]; }
double& bmat(long_int i, long_int j) { return bmat_arg[(j - 1) * ndim + (i - 1)]; }
double& zmat(long_int i, long_int j) { return zmat_arg[(j - 1) * npt + (i - 1)]; }
double& d(long_int i) { return d_arg[i - 1]; }
double& vlag(long_int i) { return vlag_arg[i - 1]; }
double& w(long_int i) { return w_arg[i - 1]; }

// Working variables.
double RHO, DELTA, FOPT, XOPTSQ, DNORM, DSQ, CRVMIN, VQUAD, DIFF, DIFFA, DIFFB, DIFFC, RATIO, FSAVE, BETA, ALPHA,
    DSTEP, FBEG, RHOSQ, RECIP, RECIQ, GQSQ, GISQ, DETRAT, HDIAG, DISTSQ, TEMPQ, F, XIPT, XJPT;
long_int KOPT, NF, NFTEST, NFSAV, KNEW, KSAVE, ITEST, IDZ, NFM, NFMM, IPT, JPT, ITEMP, KTEMP;
// Whether the initial NPT values are complete (XOPT is set).
bool initial_set_complete;

// +1 or -1: the sign with which column J of ZMAT enters H.
double column_sign(long_int j) { return j < IDZ ? -ONE : ONE; }

// The function at X, unless the budget is used: then false.
bool evaluate()
{
    if (NF > NFTEST) {
        NF -= 1;
        if (iprint > 0) FortranWrite{BUDGET_FORMAT};
        return false;
    }
    calfun(n_arg, x_arg, &F);
    if (iprint == 3) FortranWrite(FUNCTION_VALUE_FORMAT).integer(NF).real(F).reals(x_arg, n);
    return true;
}

// The initial points: XBASE, then +RHOBEG and -RHOBEG along each coordinate,
// then points displaced in two coordinates; with them the initial model and
// H. False when the budget ends the set early.
bool build_initial_set()
{
    for (long_int i = 1; i <= n; ++i) {
        xbase(i) = x(i);
        for (long_int k = 1; k <= npt; ++k) xpt(k, i) = ZERO;
        for (long_int j = 1; j <= ndim; ++j) bmat(j, i) = ZERO;
    }
    for (long_int ih = 1; ih <= (n * (n + 1)) / 2; ++ih) hq(ih) = ZERO;
    for (long_int k = 1; k <= npt; ++k) {
        pq(k) = ZERO;
        for (long_int j = 1; j <= nptm; ++j) zmat(k, j) = ZERO;
    }
    RHOSQ = rhobeg * rhobeg;
    RECIP = ONE / RHOSQ;
    RECIQ = std::sqrt(HALF) / RHOSQ;
    NF = 0;

    do {
        NFM = NF;
        NFMM = NF - n;
        NF += 1;
        if (NFM <= 2 * n) {
            if (NFM >= 1 && NFM <= n) {
                xpt(NF, NFM) = rhobeg;
            } else if (NFM > n) {
                xpt(NF, NFMM) = -rhobeg;
            }
        } else {
            ITEMP = (NFMM - 1) / n;
            JPT = NFM - ITEMP * n - n;
            IPT = JPT + ITEMP;
            if (IPT > n) {
                ITEMP = JPT;
                JPT = IPT - n;
                IPT = ITEMP;
            }
            XIPT = rhobeg;
            if (fval(IPT + n + 1) < fval(IPT + 1)) XIPT = -XIPT;
            XJPT = rhobeg;
            if (fval(JPT + n + 1) < fval(JPT + 1)) XJPT = -XJPT;
            xpt(NF, IPT) = XIPT;
            xpt(NF, JPT) = XJPT;
        }

        for (long_int j = 1; j <= n; ++j) x(j) = xbase(j) + xpt(NF, j);
        if (!evaluate()) return false;
        fval(NF) = F;
        if (NF == 1) {
            FBEG = F;
            FOPT = F;
            KOPT = 1;
        } else if (F < FOPT) {
            FOPT = F;
            KOPT = NF;
        }

        // The model's gradient and curvature along the coordinates, and the
        // matrices of H, follow from each value as it comes.
        if (NFM >= 1 && NFM <= n) {
            gq(NFM) = (F - FBEG) / rhobeg;
            if (npt < NF + n) {
                bmat(1, NFM) = -ONE / rhobeg;
                bmat(NF, NFM) = ONE / rhobeg;
                bmat(npt + NFM, NFM) = -HALF * RHOSQ;
            }
        } else if (NFM > n && NFM <= 2 * n) {
            bmat(NF - n, NFMM) = HALF / rhobeg;
            bmat(NF, NFMM) = -HALF / rhobeg;
            zmat(1, NFMM) = -RECIQ - RECIQ;
            zmat(NF - n, NFMM) = RECIQ;
            zmat(NF, NFMM) = RECIQ;
            const long_int ih = (NFMM * (NFMM + 1)) / 2;
            const double temp = (FBEG - F) / rhobeg;
            hq(ih) = (gq(NFMM) - temp) / rhobeg;
            gq(NFMM) = HALF * (gq(NFMM) + temp);
        } else if (NFM > 2 * n) {
            const long_int ih = (IPT * (IPT - 1)) / 2 + JPT;
            if (XIPT < ZERO) IPT += n;
            if (XJPT < ZERO) JPT += n;
            zmat(1, NFMM) = RECIP;
            zmat(NF, NFMM) = RECIP;
            zmat(IPT + 1, NFMM) = -RECIP;
            zmat(JPT + 1, NFMM) = -RECIP;
            hq(ih) = (FBEG - fval(IPT + 1) - fval(JPT + 1) + F) / (XIPT * XJPT);
        }
    } while (NF < npt);

    RHO = rhobeg;
    DELTA = RHO;
    IDZ = 1;
    DIFFA = ZERO;
    DIFFB = ZERO;
    DIFFC = ZERO;
    ITEST = 0;
    XOPTSQ = ZERO;
    for (long_int i = 1; i <= n; ++i) {
        xopt(i) = xpt(KOPT, i);
        XOPTSQ += xopt(i) * xopt(i);
    }
    initial_set_complete = true;
    return true;
}

// Trust-region step D; a step too short for RHO leads to a geometry step or
// to a reduction of RHO instead.
Next trust_region_step()
{
    KNEW = 0;
    TRSAPP(n_arg, npt_arg, xopt_arg, xpt_arg, gq_arg, hq_arg, pq_arg, &DELTA, d_arg, &w(1), &w(n + 1),
           &w(2 * n + 1), &w(3 * n + 1), &CRVMIN);
    DSQ = ZERO;
    for (long_int i = 1; i <= n; ++i) DSQ += d(i) * d(i);
    DNORM = std::fmin(DELTA, std::sqrt(DSQ));
    if (DNORM < HALF * RHO) {
        KNEW = -1;
        DELTA = TENTH * DELTA;
        RATIO = -ONE;
        if (DELTA <= 1.5 * RHO) DELTA = RHO;
        if (NF <= NFSAV + 2) return Next::FarPoints;
        const double temp = 0.125 * CRVMIN * RHO * RHO;
        if (temp <= std::fmax(DIFFA, std::fmax(DIFFB, DIFFC))) return Next::FarPoints;
        return Next::ReduceResolution;
    }
    return Next::PrepareStep;
}

// Moves XBASE to XBASE + XOPT, changing the model's gradient and explicit
// second derivatives, the points and BMAT so that neither the model nor H
// changes. This keeps the points small relative to XBASE.
void shift_base()
{
    // The effect on BMAT of the shift of each point, and on GQ of the
    // implicit second derivatives.
    TEMPQ = 0.25 * XOPTSQ;
    for (long_int k = 1; k <= npt; ++k) {
        double sum = ZERO;
        for (long_int i = 1; i <= n; ++i) sum += xpt(k, i) * xopt(i);
        const double temp = pq(k) * sum;
        sum -= HALF * XOPTSQ;
        w(npt + k) = sum;
        for (long_int i = 1; i <= n; ++i) {
            gq(i) += temp * xpt(k, i);
            xpt(k, i) -= HALF * xopt(i);
            vlag(i) = bmat(k, i);
            w(i) = sum * xpt(k, i) + TEMPQ * xopt(i);
            const long_int ip = npt + i;
            for (long_int j = 1; j <= i; ++j) bmat(ip, j) += vlag(i) * w(j) + w(i) * vlag(j);
        }
    }

    // The effect of ZMAT's columns on BMAT.
    for (long_int k = 1; k <= nptm; ++k) {
        double sumz = ZERO;
        for (long_int i = 1; i <= npt; ++i) {
            sumz += zmat(i, k);
            w(i) = w(npt + i) * zmat(i, k);
        }
        for (long_int j = 1; j <= n; ++j) {
            double sum = TEMPQ * sumz * xopt(j);
            for (long_int i = 1; i <= npt; ++i) sum += w(i) * xpt(i, j);
            vlag(j) = sum;
            if (k < IDZ) sum = -sum;
            for (long_int i = 1; i <= npt; ++i) bmat(i, j) += sum * zmat(i, k);
        }
        for (long_int i = 1; i <= n; ++i) {
            const long_int ip = i + npt;
            double temp = vlag(i);
            if (k < IDZ) temp = -temp;
            for (long_int j = 1; j <= i; ++j) bmat(ip, j) += temp * vlag(j);
        }
    }

    // The second half of the points' shift, the explicit second derivatives
    // and the gradient; the last N rows of BMAT made symmetric again.
    long_int ih = 0;
    for (long_int j = 1; j <= n; ++j) {
        w(j) = ZERO;
        for (long_int k = 1; k <= npt; ++k) {
            w(j) += pq(k) * xpt(k, j);
            xpt(k, j) -= HALF * xopt(j);
        }
        for (long_int i = 1; i <= j; ++i) {
            ++ih;
            if (i < j) gq(j) += hq(ih) * xopt(i);
            gq(i) += hq(ih) * xopt(j);
            hq(ih) += w(i) * xopt(j) + xopt(i) * w(j);
            bmat(npt + i, j) = bmat(npt + j, i);
        }
    }
    for (long_int j = 1; j <= n; ++j) {
        xbase(j) += xopt(j);
        xopt(j) = ZERO;
    }
    XOPTSQ = ZERO;
}

// VLAG := H w for the new point XOPT + D (plus 1 in position KOPT), and the
// BETA of the update; W(1 .. NPT) keeps the first part of w.
void compute_vlag_and_beta()
{
    for (long_int k = 1; k <= npt; ++k) {
        double suma = ZERO;
        double sumb = ZERO;
        double sum = ZERO;
        for (long_int j = 1; j <= n; ++j) {
            suma += xpt(k, j) * d(j);
            sumb += xpt(k, j) * xopt(j);
            sum += bmat(k, j) * d(j);
        }
        w(k) = suma * (HALF * suma + sumb);
        vlag(k) = sum;
    }
    BETA = ZERO;
    for (long_int k = 1; k <= nptm; ++k) {
        double sum = ZERO;
        for (long_int i = 1; i <= npt; ++i) sum += zmat(i, k) * w(i);
        if (k < IDZ) {
            BETA += sum * sum;
            sum = -sum;
        } else {
            BETA -= sum * sum;
        }
        for (long_int i = 1; i <= npt; ++i) vlag(i) += sum * zmat(i, k);
    }
    double bsum = ZERO;
    double dx = ZERO;
    for (long_int j = 1; j <= n; ++j) {
        double sum = ZERO;
        for (long_int i = 1; i <= npt; ++i) sum += w(i) * bmat(i, j);
        bsum += sum * d(j);
        const long_int jp = npt + j;
        for (long_int k = 1; k <= n; ++k) sum += bmat(jp, k) * d(k);
        vlag(jp) = sum;
        bsum += sum * d(j);
        dx += d(j) * xopt(j);
    }
    BETA = dx * dx + DSQ * (XOPTSQ + dx + dx + HALF * DSQ) + BETA - bsum;
    vlag(KOPT) += ONE;
}

// Base shift when the step is small against XOPT, the geometry step when a
// point is to be moved, then VLAG and BETA of the step.
Next prepare_step()
{
    if (DSQ <= 1.0e-3 * XOPTSQ) shift_base();
    if (KNEW > 0) {
        BIGLAG(n_arg, npt_arg, xopt_arg, xpt_arg, bmat_arg, zmat_arg, &IDZ, ndim_arg, &KNEW, &DSTEP, d_arg, &ALPHA,
               &vlag(1), &vlag(npt + 1), &w(1), &w(n + 1), &w(2 * n + 1));
    }
    compute_vlag_and_beta();
    if (KNEW > 0) {
        // Too much cancellation in the denominator of the update: BIGDEN
        // chooses the step by the denominator itself.
        const double temp = ONE + ALPHA * BETA / (vlag(KNEW) * vlag(KNEW));
        if (std::fabs(temp) <= 0.8) {
            BIGDEN(n_arg, npt_arg, xopt_arg, xpt_arg, bmat_arg, zmat_arg, &IDZ, ndim_arg, &KOPT, &KNEW, d_arg,
                   &w(1), vlag_arg, &BETA, xnew_arg, &w(ndim + 1), &w(6 * ndim + 1));
        }
    }
    return Next::Evaluate;
}

// The change of the model from XOPT to XNEW = XOPT + D; W(1 .. NPT) holds
// the first part of the new point's w.
double predicted_change()
{
    double vquad = ZERO;
    for (long_int j = 1; j <= n; ++j) vquad += d(j) * gq(j);
    long_int ih = 0;
    for (long_int j = 1; j <= n; ++j) {
        for (long_int i = 1; i <= j; ++i) {
            ++ih;
            double temp = d(i) * xnew(j) + d(j) * xopt(i);
            if (i == j) temp = HALF * temp;
            vquad += temp * hq(ih);
        }
    }
    for (long_int k = 1; k <= npt; ++k) vquad += pq(k) * w(k);
    return vquad;
}

// The point to be replaced by the new one after a trust-region step: the
// one with the largest denominator, weighted by its distance from XOPT; the
// best point stays when the step did not improve on it. 0 when none.
long_int point_to_drop()
{
    RHOSQ = std::fmax(TENTH * DELTA, RHO);
    RHOSQ = RHOSQ * RHOSQ;
    KTEMP = 0;
    DETRAT = ZERO;
    if (F >= FSAVE) {
        KTEMP = KOPT;
        DETRAT = ONE;
    }
    long_int knew = 0;
    for (long_int k = 1; k <= npt; ++k) {
        HDIAG = ZERO;
        for (long_int j = 1; j <= nptm; ++j) HDIAG += column_sign(j) * zmat(k, j) * zmat(k, j);
        double temp = std::fabs(BETA * HDIAG + vlag(k) * vlag(k));
        DISTSQ = ZERO;
        for (long_int j = 1; j <= n; ++j) DISTSQ += (xpt(k, j) - xopt(j)) * (xpt(k, j) - xopt(j));
        if (DISTSQ > RHOSQ) {
            const double ratio = DISTSQ / RHOSQ;
            temp = temp * (ratio * ratio * ratio);
        }
        if (temp > DETRAT && k != KTEMP) {
            DETRAT = temp;
            knew = k;
        }
    }
    return knew;
}

// Point KNEW becomes XNEW: H by UPDATE, then the model, whose second
// derivatives change by the least Frobenius norm that interpolates F.
void update_model()
{
    UPDATE(n_arg, npt_arg, bmat_arg, zmat_arg, &IDZ, ndim_arg, vlag_arg, &BETA, &KNEW, w_arg);
    fval(KNEW) = F;
    long_int ih = 0;
    for (long_int i = 1; i <= n; ++i) {
        const double temp = pq(KNEW) * xpt(KNEW, i);
        for (long_int j = 1; j <= i; ++j) {
            ++ih;
            hq(ih) += temp * xpt(KNEW, j);
        }
    }
    pq(KNEW) = ZERO;
    for (long_int j = 1; j <= nptm; ++j) {
        const double temp = column_sign(j) * DIFF * zmat(KNEW, j);
        for (long_int k = 1; k <= npt; ++k) pq(k) += temp * zmat(k, j);
    }
    GQSQ = ZERO;
    for (long_int i = 1; i <= n; ++i) {
        gq(i) += DIFF * bmat(KNEW, i);
        GQSQ += gq(i) * gq(i);
        xpt(KNEW, i) = xnew(i);
    }
}

// When the model's gradient has stayed much larger than that of the least
// Frobenius norm interpolant for three iterations at the final radius of
// this RHO, the model is replaced by that interpolant.
void replace_model_if_stalled()
{
    if (std::fabs(RATIO) > 0.01) {
        ITEST = 0;
        return;
    }
    for (long_int k = 1; k <= npt; ++k) vlag(k) = fval(k) - fval(KOPT);
    GISQ = ZERO;
    for (long_int i = 1; i <= n; ++i) {
        double sum = ZERO;
        for (long_int k = 1; k <= npt; ++k) sum += bmat(k, i) * vlag(k);
        GISQ += sum * sum;
        w(i) = sum;
    }
    ITEST += 1;
    if (GQSQ < 100.0 * GISQ) ITEST = 0;
    if (ITEST >= 3) {
        for (long_int i = 1; i <= n; ++i) gq(i) = w(i);
        for (long_int ih = 1; ih <= (n * (n + 1)) / 2; ++ih) hq(ih) = ZERO;
        for (long_int j = 1; j <= nptm; ++j) {
            w(j) = ZERO;
            for (long_int k = 1; k <= npt; ++k) w(j) += vlag(k) * zmat(k, j);
            if (j < IDZ) w(j) = -w(j);
        }
        for (long_int k = 1; k <= npt; ++k) {
            pq(k) = ZERO;
            for (long_int j = 1; j <= nptm; ++j) pq(k) += zmat(k, j) * w(j);
        }
        ITEST = 0;
    }
}

// The new point XOPT + D is evaluated; unless this was the last step, the
// model learns from the value and a point of the set is replaced.
Next evaluate_step()
{
    for (long_int i = 1; i <= n; ++i) {
        xnew(i) = xopt(i) + d(i);
        x(i) = xbase(i) + xnew(i);
    }
    NF += 1;
    if (!evaluate()) return Next::Return;
    if (KNEW == -1) return Next::Return;

    // How well the model predicted the change.
    VQUAD = predicted_change();
    DIFF = F - FOPT - VQUAD;
    DIFFC = DIFFB;
    DIFFB = DIFFA;
    DIFFA = std::fabs(DIFF);
    if (DNORM > RHO) NFSAV = NF;
    FSAVE = FOPT;
    if (F < FOPT) {
        FOPT = F;
        XOPTSQ = ZERO;
        for (long_int i = 1; i <= n; ++i) {
            xopt(i) = xnew(i);
            XOPTSQ += xopt(i) * xopt(i);
        }
    }
    KSAVE = KNEW;

    if (KNEW == 0) {
        // After a trust-region step: the new radius from the achieved
        // against the predicted reduction, and the point to drop.
        if (VQUAD >= ZERO) {
            if (iprint > 0) FortranWrite{NO_REDUCTION_FORMAT};
            return Next::Return;
        }
        RATIO = (F - FSAVE) / VQUAD;
        if (RATIO <= TENTH) {
            DELTA = HALF * DNORM;
        } else if (RATIO <= 0.7) {
            DELTA = std::fmax(HALF * DELTA, DNORM);
        } else {
            DELTA = std::fmax(HALF * DELTA, DNORM + DNORM);
        }
        if (DELTA <= 1.5 * RHO) DELTA = RHO;
        KNEW = point_to_drop();
        if (KNEW == 0) return Next::FarPoints;
    }

    update_model();
    if (KSAVE == 0 && DELTA == RHO) replace_model_if_stalled();
    if (F < FSAVE) KOPT = KNEW;
    if (F <= FSAVE + TENTH * VQUAD || KSAVE > 0) return Next::TrustRegion;
    KNEW = 0;
    return Next::FarPoints;
}

// The farthest point beyond 2 DELTA from XOPT is moved by a geometry step;
// without one, another trust-region step or a smaller RHO.
Next far_points()
{
    DISTSQ = 4.0 * DELTA * DELTA;
    for (long_int k = 1; k <= npt; ++k) {
        double sum = ZERO;
        for (long_int j = 1; j <= n; ++j) sum += (xpt(k, j) - xopt(j)) * (xpt(k, j) - xopt(j));
        if (sum > DISTSQ) {
            KNEW = k;
            DISTSQ = sum;
        }
    }
    if (KNEW > 0) {
        DSTEP = std::fmax(std::fmin(TENTH * std::sqrt(DISTSQ), HALF * DELTA), RHO);
        DSQ = DSTEP * DSTEP;
        return Next::PrepareStep;
    }
    if (RATIO > ZERO) return Next::TrustRegion;
    if (std::fmax(DELTA, DNORM) > RHO) return Next::TrustRegion;
    return Next::ReduceResolution;
}

// A smaller RHO, or the end: at RHOEND a pending short step is evaluated
// once before the return.
Next reduce_resolution()
{
    if (RHO > rhoend) {
        DELTA = HALF * RHO;
        RATIO = RHO / rhoend;
        if (RATIO <= 16.0) {
            RHO = rhoend;
        } else if (RATIO <= 250.0) {
            RHO = std::sqrt(RATIO) * rhoend;
        } else {
            RHO = TENTH * RHO;
        }
        DELTA = std::fmax(DELTA, RHO);
        if (iprint >= 2) {
            if (iprint >= 3) FortranWrite{RHO_SPACING_FORMAT};
            FortranWrite(NEW_RHO_FORMAT).real(RHO).integer(NF);
            for (long_int i = 1; i <= n; ++i) w(i) = xbase(i) + xopt(i);
            FortranWrite(LEAST_VALUE_FORMAT).real(FOPT).reals(w_arg, n);
        }
        return Next::NewResolution;
    }
    if (KNEW == -1) return Next::Evaluate;
    return Next::Return;
}

// X := the best point (also when the last value was not a number); the
// final report.
void finish()
{
    if (FOPT <= F || std::isnan(F)) {
        for (long_int i = 1; i <= n; ++i) x(i) = xbase(i) + (initial_set_complete ? xopt(i) : xpt(KOPT, i));
        F = FOPT;
    }
    if (iprint >= 1) {
        FortranWrite(RETURN_FORMAT).integer(NF);
        FortranWrite(LEAST_VALUE_FORMAT).real(F).reals(x_arg, n);
    }
}

}  // namespace

int NEWUOB(long_int* N, long_int* NPT, double* X, double* RHOBEG, double* RHOEND, long_int* IPRINT,
           long_int* MAXFUN, double* XBASE, double* XOPT, double* XNEW, double* XPT, double* FVAL, double* GQ,
           double* HQ, double* PQ, double* BMAT, double* ZMAT, long_int* NDIM, double* D, double* VLAG, double* W,
           NEWUOA_CALFUN CALFUN)
{
    n_arg = N;
    npt_arg = NPT;
    ndim_arg = NDIM;
    n = *N;
    npt = *NPT;
    ndim = *NDIM;
    nptm = npt - n - 1;
    x_arg = X;
    rhobeg = *RHOBEG;
    rhoend = *RHOEND;
    iprint = *IPRINT;
    xbase_arg = XBASE;
    xopt_arg = XOPT;
    xnew_arg = XNEW;
    xpt_arg = XPT;
    fval_arg = FVAL;
    gq_arg = GQ;
    hq_arg = HQ;
    pq_arg = PQ;
    bmat_arg = BMAT;
    zmat_arg = ZMAT;
    d_arg = D;
    vlag_arg = VLAG;
    w_arg = W;
    calfun = CALFUN;
    NFTEST = *MAXFUN < 1 ? 1 : *MAXFUN;
    initial_set_complete = false;

    Next next = build_initial_set() ? Next::NewResolution : Next::Return;
    for (;;) {
        switch (next) {
        case Next::NewResolution:
            NFSAV = NF;
            next = Next::TrustRegion;
            break;
        case Next::TrustRegion:
            next = trust_region_step();
            break;
        case Next::PrepareStep:
            next = prepare_step();
            break;
        case Next::Evaluate:
            next = evaluate_step();
            break;
        case Next::FarPoints:
            next = far_points();
            break;
        case Next::ReduceResolution:
            next = reduce_resolution();
            break;
        case Next::Return:
            finish();
            return 0;
        }
    }
}
