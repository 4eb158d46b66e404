// The integrator's driver DDASRT with its root finding.
//
// DDASRT checks the input, lays the caller's RWORK/IWORK out, chooses the
// first step and then steps with DDASTP (ddassl.cpp) until it can return:
// at TOUT or TSTOP, after one step in intermediate-output mode, at a root of
// the caller's G functions, or with an error code and its messages (daux.cpp).
// DRCHEK decides which interval to search for roots at the start, at the
// start of a continuation call and after every step; DROOTS locates the
// leftmost sign change in it by the Illinois variant of the secant method.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ddassl_routines.h"
#include "fortran_io.h"

namespace {
// RWORK slots.
constexpr long_int tstop_slot = 1;
constexpr long_int hmax_slot = 2;
constexpr long_int h_slot = 3;
constexpr long_int tn_slot = 4;
constexpr long_int cj_slot = 5;
constexpr long_int cjold_slot = 6;
constexpr long_int hold_slot = 7;
constexpr long_int s_slot = 8;
constexpr long_int uround_slot = 9;
constexpr long_int alpha_slot = 11;
constexpr long_int beta_slot = 17;
constexpr long_int gamma_slot = 23;
constexpr long_int psi_slot = 29;
constexpr long_int sigma_slot = 35;
constexpr long_int t0_slot = 41;
constexpr long_int tlast_slot = 42;
constexpr long_int alphr_slot = 43;
constexpr long_int x2_slot = 44;
constexpr long_int arrays_slot = 51;

// IWORK slots.
constexpr long_int ml_slot = 1;
constexpr long_int mu_slot = 2;
constexpr long_int maxord_slot = 3;
constexpr long_int mtype_slot = 4;
constexpr long_int jcalc_slot = 5;
constexpr long_int iphase_slot = 6;
constexpr long_int k_slot = 7;
constexpr long_int kold_slot = 8;
constexpr long_int ns_slot = 9;
constexpr long_int nstl_slot = 10;
constexpr long_int nst_slot = 11;
constexpr long_int nre_slot = 12;
constexpr long_int nje_slot = 13;
constexpr long_int nge_slot = 16;
constexpr long_int lenpd_slot = 17;
constexpr long_int irfnd_slot = 18;
constexpr long_int last_slot = 19;
constexpr long_int imax_slot = 20;

constexpr long_int max_steps_per_call = 500;
long_int unit_stride = 1;
constexpr long_int default_maxord = 5;
// Tolerances raised by R sit exactly at the accuracy limit; this allowance
// keeps rounding in the weights from refusing them again on continuation.
constexpr double raised_tolerance_allowance = 1.0e-6;

// Illegal input: the message has been printed; the problem is marked failed.
int reject_input(long_int* info, long_int* idid)
{
    info[0] = -1;
    *idid = -33;
    return 0;
}

// The message group of a failed step loop.
void print_failure(long_int idid, double tn, double h)
{
    switch (idid) {
    case -1:
        print_integrator_message(610, 0, 0, 0, 1, tn);
        print_integrator_message(611);
        break;
    case -2:
        print_integrator_message(620, 0, 0, 0, 1, tn);
        print_integrator_message(621);
        print_integrator_message(622);
        break;
    case -3:
        print_integrator_message(630, 0, 0, 0, 1, tn);
        print_integrator_message(631);
        break;
    case -6:
        print_integrator_message(640, 0, 0, 0, 2, tn, h);
        print_integrator_message(641);
        break;
    case -7:
        print_integrator_message(650, 0, 0, 0, 2, tn, h);
        print_integrator_message(651);
        print_integrator_message(652);
        break;
    case -8:
        print_integrator_message(660, 0, 0, 0, 2, tn, h);
        print_integrator_message(661);
        break;
    case -9:
        print_integrator_message(670, 0, 0, 0, 2, tn, h);
        print_integrator_message(671);
        print_integrator_message(672);
        break;
    case -10:
        print_integrator_message(675, 0, 0, 0, 2, tn, h);
        print_integrator_message(676);
        print_integrator_message(677);
        break;
    case -11:
        print_integrator_message(680, 0, 0, 0, 2, tn, h);
        print_integrator_message(681);
        break;
    case -12:
        print_integrator_message(685, 0, 0, 0, 2, tn, h);
        print_integrator_message(686);
        break;
    default:
        break;
    }
}

// Whether a lies in the direction of h (a·h > 0) or against it (a·h < 0),
// told from the signs: a product of two tiny values may underflow to 0 and
// hide the side.
bool along(double a, double h) { return (a > 0.0 && h > 0.0) || (a < 0.0 && h < 0.0); }
bool against(double a, double h) { return (a > 0.0 && h < 0.0) || (a < 0.0 && h > 0.0); }

// Whether some V(i), i = 1 .. n, is zero or differs in sign from G0(i), with
// signs as SIGN transfers them (−0.0 positive, NaN negative). Mostly neither
// holds: the functions are taken two at a time in vector registers, and the
// answer is one test at the end instead of two branches per function.
bool any_zero_or_sign_change(const double* g0, const double* v, long_int n)
{
    typedef double pair __attribute__((vector_size(16)));
    typedef long long pair_mask __attribute__((vector_size(16)));
    const pair zero = {0.0, 0.0};
    pair_mask found = {0, 0};
    long_int j = 0;
    for (; j + 2 <= n; j += 2) {
        pair a, b;
        std::memcpy(&a, g0 + j, sizeof a);
        std::memcpy(&b, v + j, sizeof b);
        found |= (b == zero) | ((a >= zero) ^ (b >= zero));
    }
    bool any = (found[0] | found[1]) != 0;
    for (; j < n; ++j) any |= v[j] == 0.0 || fortran_sign_is_negative(g0[j]) != fortran_sign_is_negative(v[j]);
    return any;
}

// JROOT(i) := 0 for i = 1 .. n, four marks to a vector store: the clearing
// comes at every root check, and a loop of stores would be as long as NG.
void clear_marks(long_int* jroot, long_int n)
{
    typedef long_int quad __attribute__((vector_size(16)));
    const quad none = {0, 0, 0, 0};
    long_int j = 0;
    for (; j + 4 <= n; j += 4) std::memcpy(jroot + j, &none, sizeof none);
    for (; j < n; ++j) jroot[j] = 0;
}

// A work-array length computed in 64 bits, clamped to what the 32-bit
// arguments can show (the caller's length can never reach a clamped value).
long_int clamped_length(std::int64_t length)
{
    return static_cast<long_int>(std::min<std::int64_t>(length, std::numeric_limits<long_int>::max()));
}
}

int DDASRT(DDASRT_RES res, std::int32_t* neq, double* t, double* y, double* yprime, double* tout, std::int32_t* info,
           double* rtol, double* atol, std::int32_t* idid, double* rwork, std::int32_t* lrw, std::int32_t* iwork,
           std::int32_t* liw, double* rpar, std::int32_t* ipar, DDASRT_JAC jac, DDASRT_G g, std::int32_t* ng,
           std::int32_t* jroot)
{
    static long_int i, maxord, mtype, mband, msave, lenpd, lenrw, leniw, ldelta, lg0, lg1, lgx, le, lwt, lphi, lwm,
        ntemp, irt, job;
    static std::int64_t needed_pd, needed_rw, needed_iw;
    static bool first_call, positive_tolerance, apply_stop_rule;
    static double tn, h, ho, hmin, uround, tdist, ypnorm, rh, tstop, tnext, r, rtoli, atoli, target;
    auto INFO = [&](long_int entry) -> long_int& { return info[entry - 1]; };
    auto IWORK = [&](long_int slot) -> long_int& { return iwork[slot - 1]; };
    auto RWORK = [&](long_int slot) -> double& { return rwork[slot - 1]; };
    auto Y = [&](long_int index) -> double& { return y[index - 1]; };
    auto YPRIME = [&](long_int index) -> double& { return yprime[index - 1]; };
    auto RTOL = [&](long_int index) -> double& { return rtol[index - 1]; };
    auto ATOL = [&](long_int index) -> double& { return atol[index - 1]; };

    // Return paths shared by the phases below.
    auto succeed = [&] {
        RWORK(tn_slot) = tn;
        RWORK(h_slot) = h;
        RWORK(tlast_slot) = *t;
        return 0;
    };
    auto interpolate_and_return = [&](double at, long_int code) {
        target = at;
        DDATRP(&tn, &target, y, yprime, neq, &IWORK(kold_slot), &RWORK(lphi), &RWORK(psi_slot));
        *t = target;
        *idid = code;
        return succeed();
    };
    auto return_at_root = [&] {
        IWORK(irfnd_slot) = 1;
        *idid = 4;
        *t = RWORK(t0_slot);
        dcopy_(neq, &RWORK(le), &unit_stride, yprime, &unit_stride);
        return succeed();
    };
    auto fail = [&] {
        print_failure(*idid, tn, h);
        INFO(1) = -1;
        *t = tn;
        RWORK(tn_slot) = tn;
        RWORK(h_slot) = h;
        return 0;
    };
    auto near_tstop = [&] { return std::fabs(tn - tstop) <= 100.0 * uround * (std::fabs(tn) + std::fabs(h)); };

    // A call after an unanswered error only repeats the complaint.
    if (INFO(1) == -1) {
        print_integrator_message(201);
        print_integrator_message(202, 1, *idid);
        print_integrator_message(203);
        return 0;
    }
    if (INFO(1) != 0 && INFO(1) != 1) {
        print_integrator_message(1);
        return reject_input(info, idid);
    }
    first_call = INFO(1) == 0;

    if (first_call) {
        // Options, sizes and lengths of a new problem.
        for (i = 2; i <= 11; ++i) {
            if (INFO(i) != 0 && INFO(i) != 1) {
                print_integrator_message(1);
                return reject_input(info, idid);
            }
        }
        if (*neq <= 0) {
            print_integrator_message(2, 1, *neq);
            return reject_input(info, idid);
        }
        maxord = default_maxord;
        if (INFO(9) == 1) {
            maxord = IWORK(maxord_slot);
            if (maxord < 1 || maxord > default_maxord) {
                print_integrator_message(3, 1, maxord);
                return reject_input(info, idid);
            }
        }
        IWORK(maxord_slot) = maxord;
        if (INFO(6) == 1) {
            if (IWORK(ml_slot) < 0 || IWORK(ml_slot) >= *neq) {
                print_integrator_message(17, 1, IWORK(ml_slot));
                return reject_input(info, idid);
            }
            if (IWORK(mu_slot) < 0 || IWORK(mu_slot) >= *neq) {
                print_integrator_message(18, 1, IWORK(mu_slot));
                return reject_input(info, idid);
            }
            mtype = INFO(5) == 1 ? 4 : 5;
        } else {
            mtype = INFO(5) == 1 ? 1 : 2;
        }
        IWORK(mtype_slot) = mtype;

        if (INFO(6) == 0) needed_pd = std::int64_t{*neq} * *neq;
        else needed_pd = (2 * std::int64_t{IWORK(ml_slot)} + IWORK(mu_slot) + 1) * *neq;
        needed_rw = 50 + (std::int64_t{maxord} + 4) * *neq + needed_pd + 3 * std::int64_t{*ng};
        if (mtype == 5) {
            mband = IWORK(ml_slot) + IWORK(mu_slot) + 1;
            msave = *neq / mband + 1;
            needed_rw += 2 * std::int64_t{msave};
        }
        needed_iw = 20 + std::int64_t{*neq};
        lenpd = clamped_length(needed_pd);
        lenrw = clamped_length(needed_rw);
        leniw = clamped_length(needed_iw);
        IWORK(lenpd_slot) = lenpd;
        if (*lrw < needed_rw) {
            print_integrator_message(4, 2, lenrw, *lrw);
            return reject_input(info, idid);
        }
        if (*liw < needed_iw) {
            print_integrator_message(5, 2, leniw, *liw);
            return reject_input(info, idid);
        }
        if (*tout == *t) {
            print_integrator_message(19, 0, 0, 0, 2, *tout, *t);
            return reject_input(info, idid);
        }
        if (*ng < 0) {
            print_integrator_message(30, 1, *ng);
            return reject_input(info, idid);
        }
        if (INFO(7) == 1 && !(RWORK(hmax_slot) > 0.0)) {
            print_integrator_message(10, 0, 0, 0, 1, RWORK(hmax_slot));
            return reject_input(info, idid);
        }
        IWORK(nst_slot) = 0;
        IWORK(nre_slot) = 0;
        IWORK(nje_slot) = 0;
        IWORK(nge_slot) = 0;
        IWORK(nstl_slot) = 0;
        *idid = 1;
    } else {
        IWORK(nstl_slot) = IWORK(nst_slot);
    }

    // Tolerances: none negative, at least one positive.
    positive_tolerance = false;
    for (i = 1; i <= *neq; ++i) {
        rtoli = INFO(2) == 1 ? RTOL(i) : RTOL(1);
        atoli = INFO(2) == 1 ? ATOL(i) : ATOL(1);
        if (rtoli > 0.0 || atoli > 0.0) positive_tolerance = true;
        if (rtoli < 0.0) {
            print_integrator_message(6);
            return reject_input(info, idid);
        }
        if (atoli < 0.0) {
            print_integrator_message(7);
            return reject_input(info, idid);
        }
    }
    if (!positive_tolerance) {
        print_integrator_message(8);
        return reject_input(info, idid);
    }

    // Layout of the arrays from slot 51 on.
    ldelta = arrays_slot;
    lg0 = ldelta + *neq;
    lg1 = lg0 + *ng;
    lgx = lg1 + *ng;
    le = lgx + *ng;
    lwt = le + *neq;
    lphi = lwt + *neq;
    lwm = lphi + (IWORK(maxord_slot) + 1) * *neq;
    ntemp = IWORK(lenpd_slot) + 1;
    double* delta = &RWORK(ldelta);
    double* e = &RWORK(le);
    double* wt = &RWORK(lwt);
    double* phi = &RWORK(lphi);
    double* wm = &RWORK(lwm);
    double* g0 = &RWORK(lg0);
    double* g1 = &RWORK(lg1);
    double* gx = &RWORK(lgx);
    // The root checks of DRCHEK, on the arrays located once per call.
    auto check_roots = [&](long_int root_job) {
        job = root_job;
        DRCHEK(&job, g, ng, neq, &tn, tout, y, e, phi, &RWORK(psi_slot), &IWORK(kold_slot), g0, g1, gx, jroot, &irt,
               &uround, &INFO(3), rwork, iwork, rpar, ipar);
        return irt;
    };
    auto WT = [&](long_int index) -> double& { return wt[index - 1]; };
    auto PHI = [&](long_int row, long_int column) -> double& { return phi[(row - 1) + (column - 1) * *neq]; };

    if (first_call) {
        // Weights, unit roundoff and the first step of a new problem.
        tn = *t;
        *idid = 1;
        DDAWTS(neq, &INFO(2), rtol, atol, y, wt);
        for (i = 1; i <= *neq; ++i) {
            if (WT(i) <= 0.0) {
                print_integrator_message(13);
                return reject_input(info, idid);
            }
        }
        uround = dlamch_("P", 1);
        RWORK(uround_slot) = uround;
        hmin = 4.0 * uround * std::max(std::fabs(*t), std::fabs(*tout));
        tdist = std::fabs(*tout - *t);
        // Also a NaN distance, and an infinite TOUT or T (HMIN infinite).
        if (!(tdist >= hmin) || std::isinf(hmin)) {
            print_integrator_message(14, 0, 0, 0, 2, *tout, *t);
            return reject_input(info, idid);
        }
        if (INFO(8) == 1) {
            ho = RWORK(h_slot);
            if (against(*tout - *t, ho)) {
                print_integrator_message(11, 0, 0, 0, 2, *tout, *t);
                return reject_input(info, idid);
            }
            if (!(std::fabs(ho) > 0.0) || std::isinf(ho)) {  // also NaN
                print_integrator_message(12);
                return reject_input(info, idid);
            }
        } else {
            ho = 0.001 * tdist;
            ypnorm = DDANRM(neq, yprime, wt);
            if (ypnorm > 0.5 / ho) ho = 0.5 / ypnorm;
            ho = fortran_sign(ho, *tout - *t);
        }
        if (INFO(7) == 1) {
            rh = std::fabs(ho) / RWORK(hmax_slot);
            if (rh > 1.0) ho /= rh;
        }
        if (INFO(4) == 1) {
            tstop = RWORK(tstop_slot);
            if (against(tstop - *t, ho)) {
                print_integrator_message(15, 0, 0, 0, 2, tstop, *t);
                return reject_input(info, idid);
            }
            if (along(*t + ho - tstop, ho)) ho = tstop - *t;
            if (against(tstop - *tout, ho)) {
                print_integrator_message(9, 0, 0, 0, 2, tstop, *tout);
                return reject_input(info, idid);
            }
        }
        // The method's leading coefficient is 1/H: a first step of 0, or
        // one so small that 1/H overflows, cannot start the integration.
        if (!std::isfinite(1.0 / ho)) {
            print_integrator_message(14, 0, 0, 0, 2, *tout, *t);
            return reject_input(info, idid);
        }

        if (INFO(11) == 1) {
            DDAINI(&tn, y, yprime, neq, res, jac, &ho, wt, idid, rpar, ipar, phi, delta, e, wm, iwork, &hmin, &uround,
                   &INFO(10), &ntemp);
        }
        h = ho;
        if (*idid >= 0) {
            // Differences of order 1 from the (consistent) start.
            RWORK(h_slot) = h;
            for (i = 1; i <= *neq; ++i) {
                PHI(i, 1) = Y(i);
                PHI(i, 2) = h * YPRIME(i);
            }
            RWORK(t0_slot) = *t;
            IWORK(irfnd_slot) = 0;
            RWORK(psi_slot) = h;
            RWORK(psi_slot + 1) = 2.0 * h;
            IWORK(kold_slot) = 1;

            // Root functions at the start, then over the start-up step.
            if (*ng > 0) {
                if (check_roots(1) != 0) {
                    print_integrator_message(32);
                    return reject_input(info, idid);
                }
                if (INFO(11) == 1 && check_roots(3) == 1) return return_at_root();
            }
        }
    } else {
        // Continuation: roots left at the last return, then the target.
        uround = RWORK(uround_slot);
        tn = RWORK(tn_slot);
        h = RWORK(h_slot);
        if (*ng > 0 && check_roots(2) == 1) return return_at_root();
        if (INFO(7) == 1) {
            rh = std::fabs(h) / RWORK(hmax_slot);
            if (rh > 1.0) h /= rh;
        }
        if (*t == *tout) {
            print_integrator_message(19, 0, 0, 0, 2, *tout, *t);
            return reject_input(info, idid);
        }
        if (std::isnan(*tout) || along(*t - *tout, h)) {
            print_integrator_message(11, 0, 0, 0, 2, *tout, *t);
            return reject_input(info, idid);
        }

        // An earlier step may already have passed the target.
        apply_stop_rule = false;
        if (INFO(4) == 0) {
            if (INFO(3) == 0) {
                if (!against(tn - *tout, h)) return interpolate_and_return(*tout, 3);
            } else if (along(tn - *t, h)) {
                if (along(tn - *tout, h)) return interpolate_and_return(*tout, 3);
                return interpolate_and_return(tn, 1);
            }
        } else {
            tstop = RWORK(tstop_slot);
            if (along(tn - tstop, h)) {
                print_integrator_message(15, 0, 0, 0, 2, tstop, *t);
                return reject_input(info, idid);
            }
            if (against(tstop - *tout, h)) {
                print_integrator_message(9, 0, 0, 0, 2, tstop, *tout);
                return reject_input(info, idid);
            }
            if (INFO(3) == 0) {
                if (!against(tn - *tout, h)) return interpolate_and_return(*tout, 3);
                apply_stop_rule = true;
            } else if (!along(tn - *t, h)) {
                apply_stop_rule = true;
            } else {
                if (along(tn - *tout, h)) return interpolate_and_return(*tout, 3);
                return interpolate_and_return(tn, 1);
            }
        }
        if (apply_stop_rule) {
            // Stop time: return there when reached, else do not pass it.
            if (near_tstop()) return interpolate_and_return(tstop, 2);
            tnext = tn + h;
            if (along(tnext - tstop, h)) {
                h = tstop - tn;
                RWORK(h_slot) = h;
            }
        }
    }

    for (;;) {
        // Before each step: start-up failure, step budget, weights, accuracy.
        if (*idid == -12) return fail();
        if (IWORK(nst_slot) - IWORK(nstl_slot) >= max_steps_per_call) {
            *idid = -1;
            return fail();
        }
        DDAWTS(neq, &INFO(2), rtol, atol, phi, wt);
        for (i = 1; i <= *neq; ++i) {
            if (!(WT(i) > 0.0)) {
                *idid = -3;
                return fail();
            }
        }
        r = DDANRM(neq, phi, wt) * 100.0 * uround;
        if (r > 1.0 + raised_tolerance_allowance) {
            // Tolerances below the machine precision: raise them and stop.
            if (INFO(2) == 0) {
                RTOL(1) *= r;
                ATOL(1) *= r;
            } else {
                for (i = 1; i <= *neq; ++i) {
                    RTOL(i) *= r;
                    ATOL(i) *= r;
                }
            }
            *idid = -2;
            return fail();
        }
        hmin = 4.0 * uround * std::max(std::fabs(tn), std::fabs(*tout));
        if (INFO(7) == 1) {
            rh = std::fabs(h) / RWORK(hmax_slot);
            if (rh > 1.0) h /= rh;
        }

        // A problem continued before its first step (after −2 or −3 on the
        // first call, or a root at start-up) must start the method afresh:
        // the order, coefficients and counters of a step do not exist yet.
        if (IWORK(nst_slot) == 0) INFO(1) = 0;
        DDASTP(&tn, y, yprime, neq, res, jac, &h, wt, &INFO(1), idid, rpar, ipar, phi, delta, e, wm, iwork,
               &RWORK(alpha_slot), &RWORK(beta_slot), &RWORK(gamma_slot), &RWORK(psi_slot), &RWORK(sigma_slot),
               &RWORK(cj_slot), &RWORK(cjold_slot), &RWORK(hold_slot), &RWORK(s_slot), &hmin, &uround,
               &IWORK(iphase_slot), &IWORK(jcalc_slot), &IWORK(k_slot), &IWORK(kold_slot), &IWORK(ns_slot),
               &INFO(10), &ntemp);
        if (*idid < 0) return fail();

        if (*ng > 0 && check_roots(3) == 1) return return_at_root();

        // After the step: return at TOUT, at TSTOP or after each step when
        // asked; otherwise keep stepping without passing TSTOP.
        if (INFO(4) == 0) {
            if (INFO(3) == 0) {
                if (against(tn - *tout, h)) continue;
                return interpolate_and_return(*tout, 3);
            }
            if (!against(tn - *tout, h)) return interpolate_and_return(*tout, 3);
            *t = tn;
            *idid = 1;
            return succeed();
        }
        if (!against(tn - *tout, h)) return interpolate_and_return(*tout, 3);
        if (near_tstop()) return interpolate_and_return(tstop, 2);
        if (INFO(3) == 1) {
            *t = tn;
            *idid = 1;
            return succeed();
        }
        tnext = tn + h;
        if (along(tnext - tstop, h)) h = tstop - tn;
    }
    return 0;
}

// DRCHEK: root checks of JOB 1 (at the initial point), 2 (at the start of a
// continuation call) and 3 (over the interval just integrated). On IRT = 1,
// T0 = RWORK(41) is the root and Y, YP the solution there.
int DRCHEK(long_int* job, DDASRT_G g, long_int* ng, long_int* neq, double* tn, double* tout, double* y, double* yp,
           double* phi, double* psi, long_int* kold, double* g0, double* g1, double* gx, long_int* jroot,
           long_int* irt, double* uround, long_int* info3, double* rwork, long_int* iwork, double* rpar,
           long_int* ipar)
{
    static long_int i, jflag;
    static bool zero;
    static double h, hming, t1, temp1, temp2, x;
    // NG, fixed for the problem, as the bound of the loops: a store into
    // JROOT could change *ng as far as the compiler knows.
    const long_int functions = *ng;
    auto IWORK = [&](long_int slot) -> long_int& { return iwork[slot - 1]; };
    auto PHI = [&](long_int row, long_int column) -> double& { return phi[(row - 1) + (column - 1) * *neq]; };
    auto G0 = [&](long_int index) -> double& { return g0[index - 1]; };
    auto JROOT = [&](long_int index) -> long_int& { return jroot[index - 1]; };
    auto Y = [&](long_int index) -> double& { return y[index - 1]; };
    auto RWORK = [&](long_int slot) -> double& { return rwork[slot - 1]; };
    double& t0 = RWORK(t0_slot);
    auto any_zero_at_t0 = [&] {
        for (i = 1; i <= functions; ++i)
            if (G0(i) == 0.0) return true;
        return false;
    };
    // Y := Y + (step/H)·PHI(·, 2): the solution moved a little along the
    // first difference.
    auto nudge_solution = [&](double step) {
        temp2 = step / h;
        for (i = 1; i <= *neq; ++i) Y(i) += temp2 * PHI(i, 2);
    };

    h = psi[0];
    *irt = 0;
    clear_marks(jroot, functions);
    hming = (std::fabs(*tn) + std::fabs(h)) * *uround * 100.0;

    if (*job == 1) {
        // A function exactly zero at the start is looked at a little later.
        DDATRP(tn, &t0, y, yp, neq, kold, phi, psi);
        g(neq, &t0, y, ng, g0, rpar, ipar);
        IWORK(nge_slot) = 1;
        if (!any_zero_at_t0()) return 0;
        temp1 = fortran_sign(hming, h);
        t0 += temp1;
        nudge_solution(temp1);
        g(neq, &t0, y, ng, g0, rpar, ipar);
        IWORK(nge_slot) += 1;
        if (any_zero_at_t0()) *irt = -1;
        return 0;
    }

    if (*job == 2) {
        // Right after a root: a function that stays zero is another root.
        if (IWORK(irfnd_slot) == 1) {
            DDATRP(tn, &t0, y, yp, neq, kold, phi, psi);
            g(neq, &t0, y, ng, g0, rpar, ipar);
            IWORK(nge_slot) += 1;
            if (any_zero_at_t0()) {
                temp1 = fortran_sign(hming, h);
                t0 += temp1;
                if (against(t0 - *tn, h)) DDATRP(tn, &t0, y, yp, neq, kold, phi, psi);
                else nudge_solution(temp1);
                g(neq, &t0, y, ng, g0, rpar, ipar);
                IWORK(nge_slot) += 1;
                zero = false;
                for (i = 1; i <= functions; ++i) {
                    if (G0(i) == 0.0) {
                        JROOT(i) = 1;
                        zero = true;
                    }
                }
                if (zero) {
                    *irt = 1;
                    return 0;
                }
            }
        }
        // The interval up to TN was examined by the previous call.
        if (*tn == RWORK(tlast_slot)) return 0;
    }

    // Search (T0, T1]: T1 is TN, or TOUT when it lies inside the step.
    if (*info3 == 1 || !against(*tout - *tn, h)) {
        t1 = *tn;
        dcopy_(neq, &PHI(1, 1), &unit_stride, y, &unit_stride);
    } else {
        t1 = *tout;
        if (!along(t1 - t0, h)) return 0;
        DDATRP(tn, &t1, y, yp, neq, kold, phi, psi);
    }
    g(neq, &t1, y, ng, g1, rpar, ipar);
    IWORK(nge_slot) += 1;
    jflag = 0;
    for (;;) {
        DROOTS(ng, &hming, &jflag, &t0, &t1, g0, g1, gx, &x, jroot, &IWORK(imax_slot), &IWORK(last_slot),
               &RWORK(alphr_slot), &RWORK(x2_slot));
        if (jflag > 1) break;
        DDATRP(tn, &x, y, yp, neq, kold, phi, psi);
        g(neq, &x, y, ng, gx, rpar, ipar);
        IWORK(nge_slot) += 1;
    }
    t0 = x;
    dcopy_(ng, gx, &unit_stride, g0, &unit_stride);
    if (jflag == 4) return 0;
    DDATRP(tn, &x, y, yp, neq, kold, phi, psi);
    *irt = 1;
    return 0;
}

// DROOTS: one stage of the search for the leftmost sign change of G on
// [X0, X1]. JFLAG 0 starts a search, 1 hands back GX = g(X); on return 1 asks
// for g at X, 2 reports a root at X, 3 a zero at X1 without sign change,
// 4 nothing in the interval.
int DROOTS(long_int* ng, double* hmin, long_int* jflag, double* x0, double* x1, double* g0, double* g1, double* gx,
           double* x, long_int* jroot, long_int* imax, long_int* last, double* alpha, double* x2)
{
    constexpr long_int max_stalled_passes = 100;

    static long_int i, imxold, nxlast, stalled;
    static bool zroot, sgnchg, xroot;
    static double t2, tmax, left, right;
    // NG, fixed for the problem, as the bound of the loops: a store into
    // JROOT or IMAX could change *ng as far as the compiler knows.
    const long_int functions = *ng;
    auto G0 = [&](long_int index) -> double& { return g0[index - 1]; };
    auto G1 = [&](long_int index) -> double& { return g1[index - 1]; };
    auto JROOT = [&](long_int index) -> long_int& { return jroot[index - 1]; };
    // Signs compare as Fortran's SIGN transfers them (−0.0 is positive).
    auto opposite_signs = [](double a, double b) { return fortran_sign_is_negative(a) != fortran_sign_is_negative(b); };
    // IMAX := the sign change whose secant root lies nearest to X0; ZROOT
    // tells whether some value is exactly zero.
    auto scan = [&](double* values) {
        auto VALUE = [&](long_int index) -> double& { return values[index - 1]; };
        *imax = 0;
        tmax = 0.0;
        zroot = false;
        if (!any_zero_or_sign_change(g0, values, functions)) return;
        for (i = 1; i <= functions; ++i) {
            if (VALUE(i) == 0.0) {
                zroot = true;
            } else if (opposite_signs(G0(i), VALUE(i))) {
                t2 = std::fabs(VALUE(i) / (VALUE(i) - G0(i)));
                if (t2 > tmax) {
                    tmax = t2;
                    *imax = i;
                }
            }
        }
    };
    auto copy = [&](double* from, double* to) { dcopy_(ng, from, &unit_stride, to, &unit_stride); };

    if (*jflag != 1) {
        // New search on [X0, X1].
        scan(g1);
        if (*imax == 0) {
            *x = *x1;
            copy(g1, gx);
            if (zroot) {
                for (i = 1; i <= functions; ++i) JROOT(i) = G1(i) == 0.0 ? 1 : 0;
                *jflag = 3;
            } else {
                *jflag = 4;
            }
            return 0;
        }
        xroot = false;
        nxlast = 0;
        stalled = 0;
        *last = 1;
    } else {
        // Narrow the bracket with the trial point X2.
        left = *x0;
        right = *x1;
        imxold = *imax;
        scan(gx);
        sgnchg = *imax != 0;
        if (!sgnchg) *imax = imxold;
        nxlast = *last;
        if (sgnchg) {
            *x1 = *x2;
            copy(gx, g1);
            *last = 1;
            xroot = false;
        } else if (zroot) {
            *x1 = *x2;
            copy(gx, g1);
            xroot = true;
        } else {
            copy(gx, g0);
            *x0 = *x2;
            *last = 0;
            xroot = false;
        }
        if (!(std::fabs(*x1 - *x0) > *hmin)) xroot = true;  // also a NaN bracket
        // Passes that move neither end would repeat for ever once the secant
        // step underflows (values of G near the smallest doubles): after
        // max_stalled_passes of them in a row (the Illinois weight has then
        // changed by a factor beyond 2^100), the right end is the root.
        stalled = (*x0 == left && *x1 == right) ? stalled + 1 : 0;
        if (stalled >= max_stalled_passes) xroot = true;
    }

    if (xroot) {
        // Done: X is the right end of the final bracket.
        *jflag = 2;
        *x = *x1;
        copy(g1, gx);
        for (i = 1; i <= functions; ++i) JROOT(i) = (G1(i) == 0.0 || opposite_signs(G0(i), G1(i))) ? 1 : 0;
        return 0;
    }

    // Illinois weight: halve or double while the same end keeps moving.
    if (nxlast != *last) *alpha = 1.0;
    else if (*last == 1) *alpha *= 0.5;
    else *alpha *= 2.0;

    // Secant trial point, kept away from X0 while the bracket is wide.
    *x2 = *x1 - (*x1 - *x0) * G1(*imax) / (G1(*imax) - *alpha * G0(*imax));
    if (std::fabs(*x2 - *x0) < *hmin && std::fabs(*x1 - *x0) > 10.0 * *hmin) *x2 = *x0 + 0.1 * (*x1 - *x0);
    *jflag = 1;
    *x = *x2;
    return 0;
}
