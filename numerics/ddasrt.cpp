// The integrator's driver DDASRT with its root finding.
//
// DDASRT checks the input, lays the caller's RWORK/IWORK out, chooses the
// first step and then steps with DDASTP (ddassl.cpp) until it can return:
// at TOUT or TSTOP, after one step in intermediate-output mode, at a root of
// the caller's G functions, or with an error code and its messages (daux.cpp).
// DRCHEK decides which interval to search for roots at the start, at the
// start of a continuation call and after every step; DROOTS locates the
// leftmost sign change in it by the Illinois variant of the secant method.
//
// The file's functions, in order:
//   print_failure                   the messages of a failed step loop
//   along, against                  a value's side of the step direction
//   any_zero_or_sign_change         DROOTS' quick test for anything to find
//   clear_marks                     JROOT := 0
//   copy_values                     the root checks' small copies
//   clamped_length                  a 64-bit work length shown in 32 bits
//   DdasrtCall, DdasrtState         DDASRT's arguments, 1-based; its statics
//   reject_input                    return: illegal input (IDID −33)
//   return_success                  return: step state saved for the next call
//   return_interpolated             return: solution interpolated at a time
//   return_at_root                  return: at a root of G (IDID 4)
//   return_failure                  return: failed step loop
//   near_tstop                      TN at TSTOP up to rounding
//   limit_to_hmax                   a step no longer than HMAX
//   check_roots                     one DRCHEK root check
//   ddasrt_check_call               INFO(1): error repeated, new or continued
//   ddasrt_check_options            INFO, NEQ, MAXORD, band: matrix type
//   ddasrt_check_lengths            RWORK/IWORK lengths, TOUT, NG, HMAX
//   ddasrt_start_counters           counters and the step budget of the call
//   ddasrt_check_tolerances         RTOL/ATOL
//   ddasrt_lay_out_work_arrays      the arrays from RWORK(51) on
//   ddasrt_choose_first_step        weights, roundoff and H0 of a new problem
//   ddasrt_start_integration        consistent start, differences, roots at T
//   ddasrt_resume                   a continuation: state, roots, new TOUT
//   ddasrt_return_if_target_passed  return if a step passed TOUT; TSTOP rule
//   ddasrt_check_before_step        step budget, weights, accuracy, H bounds
//   ddasrt_return_after_step        return at TOUT, TSTOP or after one step
//   ddasrt_step_loop                DDASTP steps until the call ends
//   DDASRT                          the driver: its phases in order
//   DRCHEK                          root checks at the start and after steps
//   DROOTS                          one stage of the Illinois root search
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
// With every RTOL(i) at least this many unit roundoffs, the accuracy test
// before a step cannot fail: a weight WT(i) is at least half of
// RTOL(i)·|PHI(i, 1)| even where the product is subnormal (or at least ATOL
// > 0 where it vanishes), so the weighted norm of the solution is at most
// about 2/RTOL(i), and 100·UROUND times it stays below 0.21. A weight that
// is zero or NaN (from a NaN tolerance or solution) ends the call before.
constexpr double accuracy_assured_rtol = 1000.0;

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

// TO(i) := FROM(i) for i = 1 .. n: the root checks copy one solution
// vector or one set of root-function values many times per step, too few
// elements each for a call of DCOPY to pay. Four values at a time go
// through two vector registers, the rest one by one.
void copy_values(long_int n, const double* from, double* to)
{
    typedef double pair __attribute__((vector_size(16)));
    long_int j = 0;
    for (; j + 4 <= n; j += 4) {
        pair low, high;
        std::memcpy(&low, from + j, sizeof low);
        std::memcpy(&high, from + j + 2, sizeof high);
        std::memcpy(to + j, &low, sizeof low);
        std::memcpy(to + j + 2, &high, sizeof high);
    }
    for (; j < n; ++j) to[j] = from[j];
}

// A work-array length computed in 64 bits, clamped to what the 32-bit
// arguments can show (the caller's length can never reach a clamped value).
long_int clamped_length(std::int64_t length)
{
    return static_cast<long_int>(std::min<std::int64_t>(length, std::numeric_limits<long_int>::max()));
}

// The caller's arguments of one DDASRT call, with 1-based views of them and
// of the work arrays that ddasrt_lay_out_work_arrays locates in RWORK.
struct DdasrtCall {
    DDASRT_RES res;
    long_int* neq;
    double* t;
    double* y;
    double* yprime;
    double* tout;
    long_int* info;
    double* rtol;
    double* atol;
    long_int* idid;
    double* rwork;
    long_int* lrw;
    long_int* iwork;
    long_int* liw;
    double* rpar;
    long_int* ipar;
    DDASRT_JAC jac;
    DDASRT_G g;
    long_int* ng;
    long_int* jroot;
    double* delta = nullptr;
    double* e = nullptr;
    double* wt = nullptr;
    double* phi = nullptr;
    double* wm = nullptr;
    double* g0 = nullptr;
    double* g1 = nullptr;
    double* gx = nullptr;

    long_int& INFO(long_int entry) const { return info[entry - 1]; }
    long_int& IWORK(long_int slot) const { return iwork[slot - 1]; }
    double& RWORK(long_int slot) const { return rwork[slot - 1]; }
    double& Y(long_int index) const { return y[index - 1]; }
    double& YPRIME(long_int index) const { return yprime[index - 1]; }
    double& RTOL(long_int index) const { return rtol[index - 1]; }
    double& ATOL(long_int index) const { return atol[index - 1]; }
    double& WT(long_int index) const { return wt[index - 1]; }
    double& PHI(long_int row, long_int column) const { return phi[(row - 1) + (column - 1) * *neq]; }
};

// DDASRT's static working variables, shared by its phases. None carries
// over from one call to the next: a call sets each before it reads it, and
// the step state that must persist (TN, H, the unit roundoff) is in RWORK.
struct DdasrtState {
    long_int i, maxord, mtype, mband, msave, lenpd, lenrw, leniw, ldelta, lg0, lg1, lgx, le, lwt, lphi, lwm, ntemp,
        irt, job;
    std::int64_t needed_pd, needed_rw, needed_iw;
    bool first_call, positive_tolerance, apply_stop_rule;
    double tn, h, ho, hmin, uround, tdist, ypnorm, rh, tstop, tnext, r, rtoli, atoli, target, least_rtol;
};
DdasrtState ddasrt_state;

// Return paths shared by the phases. Each phase returns true when DDASRT
// returns with it (results, IDID and messages in place), false to go on.

// Illegal input: the message has been printed; the problem is marked failed.
bool reject_input(const DdasrtCall& c)
{
    c.INFO(1) = -1;
    *c.idid = -33;
    return true;
}

// A regular return: the step state kept for the next call.
bool return_success(const DdasrtCall& c, DdasrtState& s)
{
    c.RWORK(tn_slot) = s.tn;
    c.RWORK(h_slot) = s.h;
    c.RWORK(tlast_slot) = *c.t;
    return true;
}

// A return at AT with the solution interpolated there.
bool return_interpolated(const DdasrtCall& c, DdasrtState& s, double at, long_int code)
{
    s.target = at;
    DDATRP(&s.tn, &s.target, c.y, c.yprime, c.neq, &c.IWORK(kold_slot), &c.RWORK(s.lphi), &c.RWORK(psi_slot));
    *c.t = s.target;
    *c.idid = code;
    return return_success(c, s);
}

// A return at the root T0 that DRCHEK found; Y is already there and its
// derivative in E.
bool return_at_root(const DdasrtCall& c, DdasrtState& s)
{
    c.IWORK(irfnd_slot) = 1;
    *c.idid = 4;
    *c.t = c.RWORK(t0_slot);
    dcopy_(c.neq, &c.RWORK(s.le), &unit_stride, c.yprime, &unit_stride);
    return return_success(c, s);
}

// A failed step loop: its messages, and the problem marked failed.
bool return_failure(const DdasrtCall& c, DdasrtState& s)
{
    print_failure(*c.idid, s.tn, s.h);
    c.INFO(1) = -1;
    *c.t = s.tn;
    c.RWORK(tn_slot) = s.tn;
    c.RWORK(h_slot) = s.h;
    return true;
}

// Whether TN has reached TSTOP up to rounding.
bool near_tstop(const DdasrtState& s)
{
    return std::fabs(s.tn - s.tstop) <= 100.0 * s.uround * (std::fabs(s.tn) + std::fabs(s.h));
}

// STEP scaled down to the largest step HMAX when one is given (INFO(7)).
void limit_to_hmax(const DdasrtCall& c, DdasrtState& s, double& step)
{
    if (c.INFO(7) == 1) {
        s.rh = std::fabs(step) / c.RWORK(hmax_slot);
        if (s.rh > 1.0) step /= s.rh;
    }
}

// The root checks of DRCHEK, on the arrays located once per call.
long_int check_roots(const DdasrtCall& c, DdasrtState& s, long_int root_job)
{
    s.job = root_job;
    DRCHEK(&s.job, c.g, c.ng, c.neq, &s.tn, c.tout, c.y, c.e, c.phi, &c.RWORK(psi_slot), &c.IWORK(kold_slot), c.g0,
           c.g1, c.gx, c.jroot, &s.irt, &s.uround, &c.INFO(3), c.rwork, c.iwork, c.rpar, c.ipar);
    return s.irt;
}

// A call after an unanswered error only repeats the complaint; INFO(1)
// tells a new problem from a continuation.
bool ddasrt_check_call(const DdasrtCall& c, DdasrtState& s)
{
    if (c.INFO(1) == -1) {
        print_integrator_message(201);
        print_integrator_message(202, 1, *c.idid);
        print_integrator_message(203);
        return true;
    }
    if (c.INFO(1) != 0 && c.INFO(1) != 1) {
        print_integrator_message(1);
        return reject_input(c);
    }
    s.first_call = c.INFO(1) == 0;
    return false;
}

// Options and sizes of a new problem: the order bound, the band and with
// them the kind of iteration matrix.
bool ddasrt_check_options(const DdasrtCall& c, DdasrtState& s)
{
    for (s.i = 2; s.i <= 11; ++s.i) {
        if (c.INFO(s.i) != 0 && c.INFO(s.i) != 1) {
            print_integrator_message(1);
            return reject_input(c);
        }
    }
    if (*c.neq <= 0) {
        print_integrator_message(2, 1, *c.neq);
        return reject_input(c);
    }
    s.maxord = default_maxord;
    if (c.INFO(9) == 1) {
        s.maxord = c.IWORK(maxord_slot);
        if (s.maxord < 1 || s.maxord > default_maxord) {
            print_integrator_message(3, 1, s.maxord);
            return reject_input(c);
        }
    }
    c.IWORK(maxord_slot) = s.maxord;
    if (c.INFO(6) == 1) {
        if (c.IWORK(ml_slot) < 0 || c.IWORK(ml_slot) >= *c.neq) {
            print_integrator_message(17, 1, c.IWORK(ml_slot));
            return reject_input(c);
        }
        if (c.IWORK(mu_slot) < 0 || c.IWORK(mu_slot) >= *c.neq) {
            print_integrator_message(18, 1, c.IWORK(mu_slot));
            return reject_input(c);
        }
        s.mtype = c.INFO(5) == 1 ? 4 : 5;
    } else {
        s.mtype = c.INFO(5) == 1 ? 1 : 2;
    }
    c.IWORK(mtype_slot) = s.mtype;
    return false;
}

// Lengths of a new problem: the work arrays it needs against those given,
// then TOUT, NG and the largest step.
bool ddasrt_check_lengths(const DdasrtCall& c, DdasrtState& s)
{
    if (c.INFO(6) == 0) s.needed_pd = std::int64_t{*c.neq} * *c.neq;
    else s.needed_pd = (2 * std::int64_t{c.IWORK(ml_slot)} + c.IWORK(mu_slot) + 1) * *c.neq;
    s.needed_rw = 50 + (std::int64_t{s.maxord} + 4) * *c.neq + s.needed_pd + 3 * std::int64_t{*c.ng};
    if (s.mtype == 5) {
        s.mband = c.IWORK(ml_slot) + c.IWORK(mu_slot) + 1;
        s.msave = *c.neq / s.mband + 1;
        s.needed_rw += 2 * std::int64_t{s.msave};
    }
    s.needed_iw = 20 + std::int64_t{*c.neq};
    s.lenpd = clamped_length(s.needed_pd);
    s.lenrw = clamped_length(s.needed_rw);
    s.leniw = clamped_length(s.needed_iw);
    c.IWORK(lenpd_slot) = s.lenpd;
    if (*c.lrw < s.needed_rw) {
        print_integrator_message(4, 2, s.lenrw, *c.lrw);
        return reject_input(c);
    }
    if (*c.liw < s.needed_iw) {
        print_integrator_message(5, 2, s.leniw, *c.liw);
        return reject_input(c);
    }
    if (*c.tout == *c.t) {
        print_integrator_message(19, 0, 0, 0, 2, *c.tout, *c.t);
        return reject_input(c);
    }
    if (*c.ng < 0) {
        print_integrator_message(30, 1, *c.ng);
        return reject_input(c);
    }
    if (c.INFO(7) == 1 && !(c.RWORK(hmax_slot) > 0.0)) {
        print_integrator_message(10, 0, 0, 0, 1, c.RWORK(hmax_slot));
        return reject_input(c);
    }
    return false;
}

// Counters: a new problem starts them at zero; the step budget of every
// call counts from its start.
void ddasrt_start_counters(const DdasrtCall& c, const DdasrtState& s)
{
    if (s.first_call) {
        c.IWORK(nst_slot) = 0;
        c.IWORK(nre_slot) = 0;
        c.IWORK(nje_slot) = 0;
        c.IWORK(nge_slot) = 0;
        c.IWORK(nstl_slot) = 0;
        *c.idid = 1;
    } else {
        c.IWORK(nstl_slot) = c.IWORK(nst_slot);
    }
}

// Tolerances: none negative, at least one positive.
bool ddasrt_check_tolerances(const DdasrtCall& c, DdasrtState& s)
{
    s.positive_tolerance = false;
    s.least_rtol = std::numeric_limits<double>::infinity();
    for (s.i = 1; s.i <= *c.neq; ++s.i) {
        s.rtoli = c.INFO(2) == 1 ? c.RTOL(s.i) : c.RTOL(1);
        s.atoli = c.INFO(2) == 1 ? c.ATOL(s.i) : c.ATOL(1);
        if (s.rtoli > 0.0 || s.atoli > 0.0) s.positive_tolerance = true;
        if (std::isnan(s.rtoli) || s.rtoli < s.least_rtol) s.least_rtol = s.rtoli;  // a NaN stays the least
        if (s.rtoli < 0.0) {
            print_integrator_message(6);
            return reject_input(c);
        }
        if (s.atoli < 0.0) {
            print_integrator_message(7);
            return reject_input(c);
        }
    }
    if (!s.positive_tolerance) {
        print_integrator_message(8);
        return reject_input(c);
    }
    return false;
}

// Layout of the arrays from slot 51 on.
void ddasrt_lay_out_work_arrays(DdasrtCall& c, DdasrtState& s)
{
    s.ldelta = arrays_slot;
    s.lg0 = s.ldelta + *c.neq;
    s.lg1 = s.lg0 + *c.ng;
    s.lgx = s.lg1 + *c.ng;
    s.le = s.lgx + *c.ng;
    s.lwt = s.le + *c.neq;
    s.lphi = s.lwt + *c.neq;
    s.lwm = s.lphi + (c.IWORK(maxord_slot) + 1) * *c.neq;
    s.ntemp = c.IWORK(lenpd_slot) + 1;
    c.delta = &c.RWORK(s.ldelta);
    c.e = &c.RWORK(s.le);
    c.wt = &c.RWORK(s.lwt);
    c.phi = &c.RWORK(s.lphi);
    c.wm = &c.RWORK(s.lwm);
    c.g0 = &c.RWORK(s.lg0);
    c.g1 = &c.RWORK(s.lg1);
    c.gx = &c.RWORK(s.lgx);
}

// Weights, unit roundoff and the first step of a new problem.
bool ddasrt_choose_first_step(const DdasrtCall& c, DdasrtState& s)
{
    s.tn = *c.t;
    *c.idid = 1;
    DDAWTS(c.neq, &c.INFO(2), c.rtol, c.atol, c.y, c.wt);
    for (s.i = 1; s.i <= *c.neq; ++s.i) {
        if (c.WT(s.i) <= 0.0) {
            print_integrator_message(13);
            return reject_input(c);
        }
    }
    s.uround = dlamch_("P", 1);
    c.RWORK(uround_slot) = s.uround;
    s.hmin = 4.0 * s.uround * std::max(std::fabs(*c.t), std::fabs(*c.tout));
    s.tdist = std::fabs(*c.tout - *c.t);
    // Also a NaN distance, and an infinite TOUT or T (HMIN infinite).
    if (!(s.tdist >= s.hmin) || std::isinf(s.hmin)) {
        print_integrator_message(14, 0, 0, 0, 2, *c.tout, *c.t);
        return reject_input(c);
    }
    if (c.INFO(8) == 1) {
        s.ho = c.RWORK(h_slot);
        if (against(*c.tout - *c.t, s.ho)) {
            print_integrator_message(11, 0, 0, 0, 2, *c.tout, *c.t);
            return reject_input(c);
        }
        if (!(std::fabs(s.ho) > 0.0) || std::isinf(s.ho)) {  // also NaN
            print_integrator_message(12);
            return reject_input(c);
        }
    } else {
        s.ho = 0.001 * s.tdist;
        s.ypnorm = DDANRM(c.neq, c.yprime, c.wt);
        if (s.ypnorm > 0.5 / s.ho) s.ho = 0.5 / s.ypnorm;
        s.ho = fortran_sign(s.ho, *c.tout - *c.t);
    }
    limit_to_hmax(c, s, s.ho);
    if (c.INFO(4) == 1) {
        s.tstop = c.RWORK(tstop_slot);
        if (against(s.tstop - *c.t, s.ho)) {
            print_integrator_message(15, 0, 0, 0, 2, s.tstop, *c.t);
            return reject_input(c);
        }
        if (along(*c.t + s.ho - s.tstop, s.ho)) s.ho = s.tstop - *c.t;
        if (against(s.tstop - *c.tout, s.ho)) {
            print_integrator_message(9, 0, 0, 0, 2, s.tstop, *c.tout);
            return reject_input(c);
        }
    }
    // The method's leading coefficient is 1/H: a first step of 0, or
    // one so small that 1/H overflows, cannot start the integration.
    if (!std::isfinite(1.0 / s.ho)) {
        print_integrator_message(14, 0, 0, 0, 2, *c.tout, *c.t);
        return reject_input(c);
    }
    return false;
}

// The consistent start when asked, the differences of order 1 and the root
// functions at the start. A failed start-up (IDID −12) goes on to the step
// loop, which reports it.
bool ddasrt_start_integration(const DdasrtCall& c, DdasrtState& s)
{
    if (c.INFO(11) == 1) {
        DDAINI(&s.tn, c.y, c.yprime, c.neq, c.res, c.jac, &s.ho, c.wt, c.idid, c.rpar, c.ipar, c.phi, c.delta, c.e,
               c.wm, c.iwork, &s.hmin, &s.uround, &c.INFO(10), &s.ntemp);
    }
    s.h = s.ho;
    if (*c.idid < 0) return false;
    // Differences of order 1 from the (consistent) start.
    c.RWORK(h_slot) = s.h;
    for (s.i = 1; s.i <= *c.neq; ++s.i) {
        c.PHI(s.i, 1) = c.Y(s.i);
        c.PHI(s.i, 2) = s.h * c.YPRIME(s.i);
    }
    c.RWORK(t0_slot) = *c.t;
    c.IWORK(irfnd_slot) = 0;
    c.RWORK(psi_slot) = s.h;
    c.RWORK(psi_slot + 1) = 2.0 * s.h;
    c.IWORK(kold_slot) = 1;

    // Root functions at the start, then over the start-up step.
    if (*c.ng > 0) {
        if (check_roots(c, s, 1) != 0) {
            print_integrator_message(32);
            return reject_input(c);
        }
        if (c.INFO(11) == 1 && check_roots(c, s, 3) == 1) return return_at_root(c, s);
    }
    return false;
}

// Continuation: the step state from RWORK, roots left at the last return,
// then the new TOUT against T and the direction of integration.
bool ddasrt_resume(const DdasrtCall& c, DdasrtState& s)
{
    s.uround = c.RWORK(uround_slot);
    s.tn = c.RWORK(tn_slot);
    s.h = c.RWORK(h_slot);
    if (*c.ng > 0 && check_roots(c, s, 2) == 1) return return_at_root(c, s);
    limit_to_hmax(c, s, s.h);
    if (*c.t == *c.tout) {
        print_integrator_message(19, 0, 0, 0, 2, *c.tout, *c.t);
        return reject_input(c);
    }
    if (std::isnan(*c.tout) || along(*c.t - *c.tout, s.h)) {
        print_integrator_message(11, 0, 0, 0, 2, *c.tout, *c.t);
        return reject_input(c);
    }
    return false;
}

// An earlier step may already have passed the target; with a stop time,
// the next step must not pass it.
bool ddasrt_return_if_target_passed(const DdasrtCall& c, DdasrtState& s)
{
    s.apply_stop_rule = false;
    if (c.INFO(4) == 0) {
        if (c.INFO(3) == 0) {
            if (!against(s.tn - *c.tout, s.h)) return return_interpolated(c, s, *c.tout, 3);
        } else if (along(s.tn - *c.t, s.h)) {
            if (along(s.tn - *c.tout, s.h)) return return_interpolated(c, s, *c.tout, 3);
            return return_interpolated(c, s, s.tn, 1);
        }
    } else {
        s.tstop = c.RWORK(tstop_slot);
        if (along(s.tn - s.tstop, s.h)) {
            print_integrator_message(15, 0, 0, 0, 2, s.tstop, *c.t);
            return reject_input(c);
        }
        if (against(s.tstop - *c.tout, s.h)) {
            print_integrator_message(9, 0, 0, 0, 2, s.tstop, *c.tout);
            return reject_input(c);
        }
        if (c.INFO(3) == 0) {
            if (!against(s.tn - *c.tout, s.h)) return return_interpolated(c, s, *c.tout, 3);
            s.apply_stop_rule = true;
        } else if (!along(s.tn - *c.t, s.h)) {
            s.apply_stop_rule = true;
        } else {
            if (along(s.tn - *c.tout, s.h)) return return_interpolated(c, s, *c.tout, 3);
            return return_interpolated(c, s, s.tn, 1);
        }
    }
    if (s.apply_stop_rule) {
        // Stop time: return there when reached, else do not pass it.
        if (near_tstop(s)) return return_interpolated(c, s, s.tstop, 2);
        s.tnext = s.tn + s.h;
        if (along(s.tnext - s.tstop, s.h)) {
            s.h = s.tstop - s.tn;
            c.RWORK(h_slot) = s.h;
        }
    }
    return false;
}

// Before each step: start-up failure, step budget, weights, accuracy, then
// the smallest and the largest step.
bool ddasrt_check_before_step(const DdasrtCall& c, DdasrtState& s)
{
    if (*c.idid == -12) return return_failure(c, s);
    if (c.IWORK(nst_slot) - c.IWORK(nstl_slot) >= max_steps_per_call) {
        *c.idid = -1;
        return return_failure(c, s);
    }
    DDAWTS(c.neq, &c.INFO(2), c.rtol, c.atol, c.phi, c.wt);
    for (s.i = 1; s.i <= *c.neq; ++s.i) {
        if (!(c.WT(s.i) > 0.0)) {
            *c.idid = -3;
            return return_failure(c, s);
        }
    }
    // Tolerances below the machine precision: raise them and stop. Relative
    // tolerances well above it pass the test in any case.
    if (!(s.least_rtol >= accuracy_assured_rtol * s.uround)) {
        s.r = DDANRM(c.neq, c.phi, c.wt) * 100.0 * s.uround;
        if (s.r > 1.0 + raised_tolerance_allowance) {
            if (c.INFO(2) == 0) {
                c.RTOL(1) *= s.r;
                c.ATOL(1) *= s.r;
            } else {
                for (s.i = 1; s.i <= *c.neq; ++s.i) {
                    c.RTOL(s.i) *= s.r;
                    c.ATOL(s.i) *= s.r;
                }
            }
            *c.idid = -2;
            return return_failure(c, s);
        }
    }
    s.hmin = 4.0 * s.uround * std::max(std::fabs(s.tn), std::fabs(*c.tout));
    limit_to_hmax(c, s, s.h);
    return false;
}

// After the step: return at TOUT, at TSTOP or after each step when asked;
// otherwise keep stepping without passing TSTOP.
bool ddasrt_return_after_step(const DdasrtCall& c, DdasrtState& s)
{
    if (c.INFO(4) == 0) {
        if (c.INFO(3) == 0) {
            if (against(s.tn - *c.tout, s.h)) return false;
            return return_interpolated(c, s, *c.tout, 3);
        }
        if (!against(s.tn - *c.tout, s.h)) return return_interpolated(c, s, *c.tout, 3);
        *c.t = s.tn;
        *c.idid = 1;
        return return_success(c, s);
    }
    if (!against(s.tn - *c.tout, s.h)) return return_interpolated(c, s, *c.tout, 3);
    if (near_tstop(s)) return return_interpolated(c, s, s.tstop, 2);
    if (c.INFO(3) == 1) {
        *c.t = s.tn;
        *c.idid = 1;
        return return_success(c, s);
    }
    s.tnext = s.tn + s.h;
    if (along(s.tnext - s.tstop, s.h)) s.h = s.tstop - s.tn;
    return false;
}

// Steps with DDASTP until a step ends the call.
void ddasrt_step_loop(const DdasrtCall& c, DdasrtState& s)
{
    for (;;) {
        if (ddasrt_check_before_step(c, s)) return;
        // A problem continued before its first step (after −2 or −3 on the
        // first call, or a root at start-up) must start the method afresh:
        // the order, coefficients and counters of a step do not exist yet.
        if (c.IWORK(nst_slot) == 0) c.INFO(1) = 0;
        DDASTP(&s.tn, c.y, c.yprime, c.neq, c.res, c.jac, &s.h, c.wt, &c.INFO(1), c.idid, c.rpar, c.ipar, c.phi,
               c.delta, c.e, c.wm, c.iwork, &c.RWORK(alpha_slot), &c.RWORK(beta_slot), &c.RWORK(gamma_slot),
               &c.RWORK(psi_slot), &c.RWORK(sigma_slot), &c.RWORK(cj_slot), &c.RWORK(cjold_slot),
               &c.RWORK(hold_slot), &c.RWORK(s_slot), &s.hmin, &s.uround, &c.IWORK(iphase_slot),
               &c.IWORK(jcalc_slot), &c.IWORK(k_slot), &c.IWORK(kold_slot), &c.IWORK(ns_slot), &c.INFO(10),
               &s.ntemp);
        if (*c.idid < 0) {
            return_failure(c, s);
            return;
        }
        if (*c.ng > 0 && check_roots(c, s, 3) == 1) {
            return_at_root(c, s);
            return;
        }
        if (ddasrt_return_after_step(c, s)) return;
    }
}
}

// The phases in order; one that returns true has ended the call.
int DDASRT(DDASRT_RES res, std::int32_t* neq, double* t, double* y, double* yprime, double* tout, std::int32_t* info,
           double* rtol, double* atol, std::int32_t* idid, double* rwork, std::int32_t* lrw, std::int32_t* iwork,
           std::int32_t* liw, double* rpar, std::int32_t* ipar, DDASRT_JAC jac, DDASRT_G g, std::int32_t* ng,
           std::int32_t* jroot)
{
    DdasrtCall c{res, neq, t, y, yprime, tout, info, rtol, atol, idid, rwork, lrw, iwork, liw, rpar, ipar, jac, g, ng,
                 jroot};
    DdasrtState& s = ddasrt_state;

    if (ddasrt_check_call(c, s)) return 0;
    if (s.first_call && (ddasrt_check_options(c, s) || ddasrt_check_lengths(c, s))) return 0;
    ddasrt_start_counters(c, s);
    if (ddasrt_check_tolerances(c, s)) return 0;
    ddasrt_lay_out_work_arrays(c, s);
    if (s.first_call) {
        if (ddasrt_choose_first_step(c, s) || ddasrt_start_integration(c, s)) return 0;
    } else {
        if (ddasrt_resume(c, s) || ddasrt_return_if_target_passed(c, s)) return 0;
    }
    ddasrt_step_loop(c, s);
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
    // The accessors and helpers hold copies of the pointers they need: no
    // argument has to be kept in memory for them at every call.
    auto IWORK = [iwork](long_int slot) -> long_int& { return iwork[slot - 1]; };
    auto PHI = [phi, neq](long_int row, long_int column) -> double& { return phi[(row - 1) + (column - 1) * *neq]; };
    auto G0 = [g0](long_int index) -> double& { return g0[index - 1]; };
    auto JROOT = [jroot](long_int index) -> long_int& { return jroot[index - 1]; };
    auto Y = [y](long_int index) -> double& { return y[index - 1]; };
    auto RWORK = [rwork](long_int slot) -> double& { return rwork[slot - 1]; };
    double& t0 = RWORK(t0_slot);
    auto any_zero_at_t0 = [G0, functions] {
        for (i = 1; i <= functions; ++i)
            if (G0(i) == 0.0) return true;
        return false;
    };
    // Y := Y + (step/H)·PHI(·, 2): the solution moved a little along the
    // first difference.
    auto nudge_solution = [Y, PHI, neq](double step) {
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
        copy_values(*neq, &PHI(1, 1), y);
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
    copy_values(functions, gx, g0);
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
    // Accessors and helpers hold copies of the pointers they need.
    auto G0 = [g0](long_int index) -> double& { return g0[index - 1]; };
    auto G1 = [g1](long_int index) -> double& { return g1[index - 1]; };
    auto JROOT = [jroot](long_int index) -> long_int& { return jroot[index - 1]; };
    // Signs compare as Fortran's SIGN transfers them (−0.0 is positive).
    auto opposite_signs = [](double a, double b) { return fortran_sign_is_negative(a) != fortran_sign_is_negative(b); };
    // IMAX := the sign change whose secant root lies nearest to X0; ZROOT
    // tells whether some value is exactly zero.
    auto scan = [G0, g0, imax, functions, opposite_signs](double* values) {
        auto VALUE = [values](long_int index) -> double& { return values[index - 1]; };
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
    auto copy = [functions](double* from, double* to) { copy_values(functions, from, to); };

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
