// The Nelder–Mead simplex minimizer with its quadratic surface fit, and the
// packed-matrix Cholesky factorization and inversion that the fit uses.
//
// NELMEAD searches with a simplex of NAP + 1 vertices (NAP = the variables
// with a nonzero step), tests convergence every NLOOP cycles and needs two
// passed tests in a row. The optional fit estimates the curvature from
// function values around the final simplex; when that estimate is not
// positive definite the search restarts with halved steps. Working storage is
// static, sized from NOP when a call needs more than an earlier one had, and
// zeroed at every call; reports go through FortranWrite to standard output.
#include "nelmead.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <exception>
#include <vector>

#include "fortran_io.h"
#include "long_int.h"

namespace {

// Reflection, contraction and expansion coefficients.
constexpr double A = 1.0;
constexpr double B = 0.5;
constexpr double C = 2.0;
// The fit doubles a vertex's distance from the centroid at most this often.
constexpr long_int MAX_DOUBLINGS = 64;

// Report layouts.
const char* const HEADER_FORMAT =
    "(' Progress Report every',I4,' function evaluations'/' EVAL.   FUNC.VALUE.',10X,'PARAMETER VALUES')";
const char* const PROGRESS_FORMAT = "(/1X,I4,2X,G12.5,2X,5G11.4,3(/21X,5G11.4))";
const char* const BUDGET_FORMAT = "(' No. of function evaluations > ',I5)";
const char* const RMS_FORMAT = "(' RMS of function values of last simplex =',G14.6)";
const char* const CENTROID_FORMAT = "(' Centroid of last simplex =',4(/1X,6G13.5))";
const char* const CENTROID_VALUE_FORMAT = "(' Function value at centroid =',G14.6)";
const char* const CONVERGENCE_FORMAT = "(/' EVIDENCE OF CONVERGENCE')";
const char* const FOUND_FORMAT = "(//' Minimum found after',I5,' function evaluations')";
const char* const MINIMUM_FORMAT = "(' Minimum at',4(/1X,6G13.6))";
const char* const MINIMUM_VALUE_FORMAT = "(' Function value at minimum =',G14.6)";
const char* const FIT_FORMAT = "(/' Fitting quadratic surface about supposed minimum'/)";
const char* const NOT_DEFINITE_FORMAT =
    "(/' MATRIX OF ESTIMATED SECOND DERIVATIVES NOT +VE DEFN.'/' MINIMUM PROBABLY NOT FOUND'/)";
const char* const RESTART_FORMAT = "(/10X,'Search restarting'/)";
const char* const SURFACE_FORMAT = "(' Minimum of quadratic surface =',G14.6,' at',4(/1X,6G13.5))";
const char* const DIFFERS_FORMAT =
    "(' IF THIS DIFFERS BY MUCH FROM THE MINIMUM ESTIMATED',1X,'FROM THE MINIMIZATION,'/"
    "' THE MINIMUM MAY BE FALSE &/OR THE INFORMATION MATRIX MAY BE',1X,'INACCURATE'/)";
const char* const RANK_FORMAT = "(' Rank of information matrix =',I3/' Inverse of information matrix:-')";
const char* const COVARIANCE_FORMAT =
    "(/' If the function minimized was -LOG(LIKELIHOOD),'/"
    "' this is the covariance matrix of the parameters.'/"
    "' If the function was a sum of squares of residuals,'/"
    "' this matrix must be multiplied by twice the estimated',1X,'residual variance'/"
    "' to obtain the covariance matrix.'/)";
const char* const INFORMATION_FORMAT = "(' INFORMATION MATRIX:-'/)";
const char* const CORRELATION_FORMAT = "(//' CORRELATION MATRIX:-')";
const char* const FURTHER_FORMAT = "(/' A further',I4,' function evaluations have been used'/)";
const char* const MATRIX_ROW_FORMAT = "(1X,6G13.5)";
const char* const BLOCK_END_FORMAT = "(/)";

// Position of element (i, j), j <= i, of a packed lower triangle.
long_int packed(long_int i, long_int j) { return i * (i - 1) / 2 + j; }
// Position of element (i, j) of a packed symmetric matrix, either order.
long_int symmetric(long_int i, long_int j) { return i >= j ? packed(i, j) : packed(j, i); }

// Arguments of the current call.
double* p_arg;
double* step_arg;
long_int* nop_arg;
double* func_arg;
long_int max_evaluations;
long_int iprint;
double stopcr;
long_int nloop;
NELMEAD_FUNCTN functn;

// Working storage: the simplex G (NOP + 1 vertices by NOP variables), the
// vertex values H, the work vectors and the packed matrices BMAT and VC.
// TRIAL holds the points the fit evaluates, so that P stays the centroid.
std::vector<double> g_store, h_store, pbar_store, pstar_store, pstst_store, aval_store, pmin_store, temp_store,
    bmat_store, vc_store, trial_store;
std::vector<char> varied_store;
long_int vertex_rows;

long_int nop, nap, np1, neval, loop, iflag, imax, imin, nmore, irank, nullty;
double hmean, hstd, savemn, hmax, hmin, hstar, hstst, rmax, a0, ymin;

double& p(long_int i) { return p_arg[i - 1]; }
double& step(long_int i) { return step_arg[i - 1]; }
double& g(long_int vertex, long_int i) { return g_store[(i - 1) * vertex_rows + (vertex - 1)]; }
double& h(long_int vertex) { return h_store[vertex - 1]; }
double& pbar(long_int i) { return pbar_store[i - 1]; }
double& pstar(long_int i) { return pstar_store[i - 1]; }
double& pstst(long_int i) { return pstst_store[i - 1]; }
double& aval(long_int i) { return aval_store[i - 1]; }
double& pmin(long_int i) { return pmin_store[i - 1]; }
double& temp(long_int i) { return temp_store[i - 1]; }
double& bmat(long_int k) { return bmat_store[k - 1]; }
double& vc(long_int k) { return vc_store[k - 1]; }
double& trial(long_int i) { return trial_store[i - 1]; }
// Whether variable i takes part in the search (its step was nonzero at entry).
bool varied(long_int i) { return varied_store[i - 1] != 0; }

// Sizes the working storage for n variables and zeroes it. Storage only
// grows, so repeated calls of the same size allocate nothing.
bool prepare_storage(long_int n)
{
    const auto count = static_cast<std::int64_t>(n);
    const std::int64_t triangle = count * (count + 1) / 2;
    if (triangle > std::numeric_limits<long_int>::max()) return false;
    try {
        const auto vector_size = static_cast<std::size_t>(count);
        g_store.assign(static_cast<std::size_t>((count + 1) * count), 0.0);
        h_store.assign(vector_size + 1, 0.0);
        for (auto* v : {&pbar_store, &pstar_store, &pstst_store, &aval_store, &pmin_store, &temp_store, &trial_store})
            v->assign(vector_size, 0.0);
        bmat_store.assign(static_cast<std::size_t>(triangle), 0.0);
        vc_store.assign(static_cast<std::size_t>(triangle), 0.0);
        varied_store.assign(vector_size, 0);
    } catch (const std::exception&) {
        return false;
    }
    vertex_rows = n + 1;
    return true;
}

void print_progress(long_int evaluations, double value, double* point)
{
    FortranWrite(PROGRESS_FORMAT).integer(evaluations).real(value).reals(point, nop);
}

// One evaluation of the search: value := f(point), counted, with a progress
// line at every IPRINT-th evaluation.
void evaluate(double* point, double* value)
{
    functn(nop_arg, point, value);
    ++neval;
    if (iprint > 0 && neval % iprint == 0) print_progress(neval, *value, point);
}

// One evaluation made by the fit, at the point in TRIAL.
double evaluate_trial()
{
    double value = 0.0;
    functn(nop_arg, trial_store.data(), &value);
    ++nmore;
    ++neval;
    return value;
}

void copy_vertex_to(long_int vertex, double* point)
{
    for (long_int i = 1; i <= nop; ++i) point[i - 1] = g(vertex, i);
}

// A replaced vertex takes over only the coordinates that are varied.
void replace_vertex(long_int vertex, const double* point, double value)
{
    for (long_int i = 1; i <= nop; ++i)
        if (varied(i)) g(vertex, i) = point[i - 1];
    h(vertex) = value;
}

void print_packed_matrix(double* matrix)
{
    for (long_int l = 1; l <= nop; l += 6) {
        for (long_int i = l; i <= nop; ++i) {
            const long_int last = i < l + 5 ? i : l + 5;
            FortranWrite(MATRIX_ROW_FORMAT).reals(&matrix[packed(i, l) - 1], last - l + 1);
        }
        FortranWrite{BLOCK_END_FORMAT};
    }
}

// The initial simplex about P: P itself and one vertex per varied variable,
// each evaluated through P (which ends as the last vertex).
void build_initial_simplex()
{
    for (long_int i = 1; i <= nop; ++i) g(1, i) = p(i);
    long_int vertex = 1;
    for (long_int i = 1; i <= nop; ++i) {
        if (!varied(i)) continue;
        ++vertex;
        for (long_int j = 1; j <= nop; ++j) g(vertex, j) = p(j);
        g(vertex, i) = p(i) + step(i);
    }
    np1 = nap + 1;
    for (long_int vertex_index = 1; vertex_index <= np1; ++vertex_index) {
        copy_vertex_to(vertex_index, p_arg);
        functn(nop_arg, p_arg, &h(vertex_index));
        ++neval;
        if (iprint > 0) print_progress(neval, h(vertex_index), p_arg);
    }
}

// One cycle: reflect the highest vertex through the centroid of the others,
// then expand, accept, contract or shrink.
void simplex_cycle()
{
    // Highest and lowest vertex; ties keep the lower index.
    imax = 1;
    imin = 1;
    hmax = h(1);
    hmin = h(1);
    for (long_int i = 2; i <= np1; ++i) {
        if (h(i) > hmax) {
            imax = i;
            hmax = h(i);
        } else if (h(i) < hmin) {
            imin = i;
            hmin = h(i);
        }
    }

    // Centroid of the face opposite the highest vertex.
    for (long_int i = 1; i <= nop; ++i) {
        pbar(i) = 0.0;
        for (long_int j = 1; j <= np1; ++j)
            if (j != imax) pbar(i) += g(j, i);
        pbar(i) /= nap;
    }

    // Reflection.
    for (long_int i = 1; i <= nop; ++i) pstar(i) = pbar(i) + A * (pbar(i) - g(imax, i));
    evaluate(pstar_store.data(), &hstar);

    // A new lowest value: try going further.
    if (hstar < hmin) {
        for (long_int i = 1; i <= nop; ++i) pstst(i) = pbar(i) + C * (pstar(i) - pbar(i));
        evaluate(pstst_store.data(), &hstst);
        if (hstst < hmin)
            replace_vertex(imax, pstst_store.data(), hstst);
        else
            replace_vertex(imax, pstar_store.data(), hstar);
        return;
    }

    // Better than some other vertex: accept the reflection.
    for (long_int i = 1; i <= np1; ++i) {
        if (i != imax && hstar < h(i)) {
            replace_vertex(imax, pstar_store.data(), hstar);
            return;
        }
    }

    // Worst or nearly so: contract, towards the better of the reflected and
    // the highest vertex; shrink towards the lowest if that does not help.
    if (hstar <= hmax) {
        replace_vertex(imax, pstar_store.data(), hstar);
        hmax = hstar;
    }
    for (long_int i = 1; i <= nop; ++i) pstst(i) = B * g(imax, i) + (1.0 - B) * pbar(i);
    evaluate(pstst_store.data(), &hstst);
    if (hstst <= hmax) {
        replace_vertex(imax, pstst_store.data(), hstst);
        return;
    }
    for (long_int vertex = 1; vertex <= np1; ++vertex) {
        if (vertex == imin) continue;
        for (long_int i = 1; i <= nop; ++i)
            if (varied(i)) g(vertex, i) = (g(vertex, i) + g(imin, i)) * 0.5;
        copy_vertex_to(vertex, p_arg);
        evaluate(p_arg, &h(vertex));
    }
}

// Cycles until two consecutive convergence tests pass (true) or the budget
// is found exhausted at a test (false, IFAULT 1). Either way P ends as the
// centroid of the last simplex and FUNC as its value.
bool search(long_int* IFAULT)
{
    for (;;) {
        ++loop;
        simplex_cycle();
        if (loop < nloop) continue;

        // Spread of the vertex values.
        hmean = 0.0;
        for (long_int i = 1; i <= np1; ++i) hmean += h(i);
        hmean /= np1;
        hstd = 0.0;
        for (long_int i = 1; i <= np1; ++i) hstd += (h(i) - hmean) * (h(i) - hmean);
        hstd = std::sqrt(hstd / np1);
        if (hstd > stopcr && neval <= max_evaluations) {
            iflag = 0;
            loop = 0;
            continue;
        }

        // The centroid becomes the current point.
        for (long_int i = 1; i <= nop; ++i) {
            if (!varied(i)) continue;
            double sum = 0.0;
            for (long_int j = 1; j <= np1; ++j) sum += g(j, i);
            p(i) = sum / np1;
        }
        evaluate(p_arg, func_arg);

        if (neval > max_evaluations) {
            *IFAULT = 1;
            if (iprint >= 0) {
                FortranWrite(BUDGET_FORMAT).integer(max_evaluations);
                FortranWrite(RMS_FORMAT).real(hstd);
                FortranWrite(CENTROID_FORMAT).reals(p_arg, nop);
                FortranWrite(CENTROID_VALUE_FORMAT).real(*func_arg);
            }
            return false;
        }
        if (iprint >= 0) {
            FortranWrite{CONVERGENCE_FORMAT};
            FortranWrite(CENTROID_FORMAT).reals(p_arg, nop);
            FortranWrite(CENTROID_VALUE_FORMAT).real(*func_arg);
        }

        // A second passed test with nearly the same mean ends the search.
        if (iflag == 0) {
            iflag = 1;
            savemn = hmean;
            loop = 0;
            continue;
        }
        if (std::fabs(savemn - hmean) >= stopcr) {
            savemn = hmean;
            loop = 0;
            continue;
        }
        return true;
    }
}

// Fits a quadratic surface to values about the centroid P. Returns false when
// the fitted second derivatives are not positive definite and the budget
// allows a restart; true when the call is finished.
bool fit_quadratic_surface(double* SIMP, double* VAR, long_int* IFAULT)
{
    if (iprint >= 0) FortranWrite{FIT_FORMAT};
    hmin = *func_arg;
    nmore = 0;

    // Push vertices outward until their values differ enough from the
    // minimum; a vertex stops when it no longer moves or after a bounded
    // number of doublings.
    for (long_int vertex = 1; vertex <= np1; ++vertex) {
        for (long_int doublings = 0; doublings < MAX_DOUBLINGS && std::fabs(h(vertex) - *func_arg) < *SIMP;
             ++doublings) {
            bool moved = false;
            for (long_int i = 1; i <= nop; ++i) {
                if (!varied(i)) continue;
                const double pushed = 2.0 * g(vertex, i) - p(i);
                if (pushed != g(vertex, i)) moved = true;
                g(vertex, i) = pushed;
            }
            if (!moved) break;
            copy_vertex_to(vertex, trial_store.data());
            h(vertex) = evaluate_trial();
            if (h(vertex) < hmin) {
                hmin = h(vertex);
                if (iprint >= 0) print_progress(neval, hmin, trial_store.data());
            }
        }
    }

    // Values at the midpoints of vertex 1 with every other vertex ...
    for (long_int i = 1; i <= nap; ++i) {
        for (long_int j = 1; j <= nop; ++j) trial(j) = (g(1, j) + g(i + 1, j)) * 0.5;
        aval(i) = evaluate_trial();
    }
    // ... and of every pair of other vertices give the second derivatives.
    a0 = h(1);
    for (long_int i = 1; i <= nap; ++i) {
        for (long_int j = 1; j <= i - 1; ++j) {
            for (long_int k = 1; k <= nop; ++k) trial(k) = (g(i + 1, k) + g(j + 1, k)) * 0.5;
            const double value = evaluate_trial();
            bmat(packed(i, j)) = 2.0 * (value + a0 - aval(i) - aval(j));
        }
    }
    for (long_int i = 1; i <= nap; ++i) bmat(packed(i, i)) = 2.0 * (h(i + 1) + a0 - 2.0 * aval(i));
    // First derivatives along the edges from vertex 1.
    for (long_int i = 1; i <= nap; ++i) aval(i) = 2.0 * aval(i) - (h(i + 1) + 3.0 * a0) * 0.5;

    // Edges from vertex 1 into rows 1 .. NAP of G.
    for (long_int i = 1; i <= nop; ++i) pmin(i) = g(1, i);
    for (long_int vertex = 2; vertex <= np1; ++vertex)
        for (long_int i = 1; i <= nop; ++i) g(vertex - 1, i) = g(vertex, i) - pmin(i);

    SYMINV(bmat_store.data(), &nap, bmat_store.data(), temp_store.data(), &nullty, IFAULT, &rmax);
    if (*IFAULT != 0) {
        if (iprint >= 0) FortranWrite{NOT_DEFINITE_FORMAT};
        *IFAULT = 2;
        if (neval > max_evaluations) return true;
        FortranWrite{RESTART_FORMAT};
        for (long_int i = 1; i <= nop; ++i) step(i) *= 0.5;
        return false;
    }

    // Minimum of the fitted surface.
    irank = nap - nullty;
    for (long_int i = 1; i <= nap; ++i) {
        h(i) = 0.0;
        for (long_int j = 1; j <= nap; ++j) h(i) += bmat(symmetric(i, j)) * aval(j);
    }
    ymin = 0.0;
    for (long_int i = 1; i <= nap; ++i) ymin += h(i) * aval(i);
    ymin = a0 - ymin;
    for (long_int i = 1; i <= nop; ++i) {
        double shift = 0.0;
        for (long_int j = 1; j <= nap; ++j) shift += h(j) * g(j, i);
        pmin(i) -= shift;
    }
    if (iprint >= 0) {
        FortranWrite(SURFACE_FORMAT).real(ymin).reals(pmin_store.data(), nop);
        FortranWrite{DIFFERS_FORMAT};
    }

    // Inverse information matrix in the original variables.
    for (long_int i = 1; i <= nop; ++i) {
        for (long_int j = 1; j <= nap; ++j) {
            temp(j) = 0.0;
            for (long_int k = 1; k <= nap; ++k) temp(j) += bmat(symmetric(j, k)) * g(k, i) * 0.5;
        }
        for (long_int m = i; m <= nop; ++m) {
            double sum = 0.0;
            for (long_int j = 1; j <= nap; ++j) sum += temp(j) * g(j, m);
            vc(packed(m, i)) = sum;
        }
    }
    for (long_int i = 1; i <= nop; ++i) VAR[i - 1] = vc(packed(i, i));
    if (iprint < 0) return true;

    FortranWrite(RANK_FORMAT).integer(irank);
    print_packed_matrix(vc_store.data());
    FortranWrite{COVARIANCE_FORMAT};
    SYMINV(vc_store.data(), &nap, bmat_store.data(), temp_store.data(), &nullty, IFAULT, &rmax);
    FortranWrite{INFORMATION_FORMAT};
    print_packed_matrix(bmat_store.data());

    // Correlations: scale by the reciprocal square roots of the diagonal.
    long_int ii = 0;
    for (long_int i = 1; i <= nop; ++i) {
        ii += i;
        vc(ii) = vc(ii) > 0.0 ? 1.0 / std::sqrt(vc(ii)) : 0.0;
        for (long_int j = 1; j <= i - 1; ++j) vc(packed(i, j)) *= vc(ii) * vc(packed(j, j));
    }
    FortranWrite{CORRELATION_FORMAT};
    ii = 0;
    for (long_int i = 1; i <= nop; ++i) {
        ii += i;
        if (vc(ii) != 0.0) vc(ii) = 1.0;
    }
    print_packed_matrix(vc_store.data());

    FortranWrite(FURTHER_FORMAT).integer(nmore);
    return true;
}

// 1 + eta > 1 for the smallest power of two eta.
double relative_precision()
{
    volatile double eta = 0.5;
    volatile double sum = 1.0 + eta;
    while (sum > 1.0) {
        eta = eta * 0.5;
        sum = 1.0 + eta;
    }
    return eta * 2.0;
}

}  // namespace

int NELMEAD(double* P, double* STEP, long_int* NOP, double* FUNC, long_int* MAX, long_int* IPRINT, double* STOPCR,
            long_int* NLOOP, long_int* IQUAD, double* SIMP, double* VAR, void (*FUNCTN)(long_int*, double*, double*),
            long_int* IFAULT)
{
    if (*IPRINT > 0) FortranWrite(HEADER_FORMAT).integer(*IPRINT);

    // Arguments that leave nothing to do.
    *IFAULT = 0;
    if (*NOP < 1) *IFAULT = 3;
    if (*NLOOP < 1) *IFAULT = 4;
    if (*IFAULT != 0) return 0;
    if (!prepare_storage(*NOP)) {
        *IFAULT = 5;
        return 0;
    }

    p_arg = P;
    step_arg = STEP;
    nop_arg = NOP;
    func_arg = FUNC;
    max_evaluations = *MAX;
    iprint = *IPRINT;
    stopcr = *STOPCR;
    nloop = *NLOOP;
    functn = FUNCTN;
    nop = *NOP;

    // The variables taking part; the counters run on across restarts.
    nap = 0;
    for (long_int i = 1; i <= nop; ++i) {
        varied_store[i - 1] = step(i) != 0.0;
        if (varied(i)) ++nap;
    }
    neval = 0;
    loop = 0;
    iflag = 0;
    savemn = 0.0;
    nmore = 0;
    if (nap == 0) {
        FUNCTN(NOP, P, FUNC);
        return 0;
    }

    for (;;) {
        build_initial_simplex();
        if (!search(IFAULT)) return 0;
        if (*IPRINT >= 0) {
            FortranWrite(FOUND_FORMAT).integer(neval);
            FortranWrite(MINIMUM_FORMAT).reals(P, nop);
            FortranWrite(MINIMUM_VALUE_FORMAT).real(*FUNC);
        }
        if (*IQUAD <= 0) {
            *IFAULT = 0;
            return 0;
        }
        if (fit_quadratic_surface(SIMP, VAR, IFAULT)) return 0;
    }
}

int SYMINV(double* A, long_int* N, double* C, double* W, long_int* NULLTY, long_int* IFAULT, double* RMAX)
{
    static long_int n, nn, irow, ndiag, l, icol, jcol, mdiag, k;
    static double x;
    auto c = [C](long_int position) -> double& { return C[position - 1]; };
    auto w = [W](long_int i) -> double& { return W[i - 1]; };

    n = *N;
    if (n < 1) {
        *IFAULT = 1;
        return 0;
    }
    *IFAULT = 0;
    CHOLA(A, N, C, NULLTY, IFAULT, RMAX, W);
    if (*IFAULT != 0) return 0;

    // Invert the factor and multiply the inverse's transpose by it, row by
    // row from the last; a zero pivot zeroes its column (generalized inverse).
    nn = n * (n + 1) / 2;
    irow = n;
    ndiag = nn;
    do {
        if (c(ndiag) == 0.0) {
            l = ndiag;
            for (long_int j = irow; j <= n; ++j) {
                c(l) = 0.0;
                l += j;
            }
        } else {
            l = ndiag;
            for (long_int i = irow; i <= n; ++i) {
                w(i) = c(l);
                l += i;
            }
            icol = n;
            jcol = nn;
            mdiag = nn;
            for (;;) {
                l = jcol;
                x = icol == irow ? 1.0 / w(irow) : 0.0;
                k = n;
                while (k != irow) {
                    x -= w(k) * c(l);
                    --k;
                    --l;
                    if (l > mdiag) l = l - k + 1;
                }
                c(l) = x / w(irow);
                if (icol == irow) break;
                mdiag -= icol;
                --icol;
                --jcol;
            }
        }
        ndiag -= irow;
        --irow;
    } while (irow != 0);
    return 0;
}

int CHOLA(double* A, long_int* N, double* U, long_int* NULLTY, long_int* IFAULT, double* RMAX, double* R)
{
    static long_int n, k;
    static double eta, w, rsq;
    auto a = [A](long_int position) -> double& { return A[position - 1]; };
    auto u = [U](long_int position) -> double& { return U[position - 1]; };
    auto r = [R](long_int i) -> double& { return R[i - 1]; };

    eta = relative_precision();
    n = *N;
    if (n < 1) {
        *IFAULT = 1;
        return 0;
    }
    *IFAULT = 2;
    *NULLTY = 0;
    *RMAX = eta;
    r(1) = eta;

    // Column by column, element (ICOL, IROW) at packed position K.
    k = 0;
    for (long_int icol = 1; icol <= n; ++icol) {
        for (long_int irow = 1; irow <= icol; ++irow) {
            ++k;
            w = a(k);
            if (irow == icol) rsq = (w * eta) * (w * eta);
            for (long_int i = 1; i <= irow - 1; ++i) {
                w -= u(packed(irow, i)) * u(packed(icol, i));
                if (irow == icol) {
                    const double error = u(packed(irow, i)) * u(packed(irow, i)) * r(i);
                    rsq += error * error;
                }
            }
            if (irow != icol) {
                if (u(packed(irow, irow)) != 0.0) {
                    u(k) = w / u(packed(irow, irow));
                } else {
                    u(k) = 0.0;
                    if (std::fabs(w) > std::fabs(*RMAX * a(k))) return 0;
                }
                continue;
            }
            // Diagonal: below the rounding estimate it counts as zero.
            rsq = std::sqrt(rsq);
            if (std::fabs(w) <= 5.0 * rsq) {
                u(k) = 0.0;
                ++*NULLTY;
            } else {
                if (w < 0.0) return 0;
                u(k) = std::sqrt(w);
                r(icol) = rsq / w;
                if (r(icol) > *RMAX) *RMAX = r(icol);
            }
        }
    }
    *IFAULT = 0;
    return 0;
}
