// NELMEAD: derivative-free minimization by the Nelder–Mead simplex method,
// with an optional quadratic surface fit about the minimum found, and the two
// packed-matrix routines the fit uses (SYMINV, CHOLA).
//
// Every argument is passed by address, arrays are described with 1-based
// indices, symmetric matrices are packed lower triangles (element (i, j),
// j <= i, at position i(i - 1)/2 + j) and failures are reported through
// IFAULT. The routines keep their working variables in static storage and are
// not reentrant. Reports are printed on standard output. The int result of
// each routine is always 0.
#pragma once
#include <cstdint>

// Objective: *value := f(point), point of *count doubles.
using NELMEAD_FUNCTN = void (*)(std::int32_t* count, double* point, double* value);

// Minimizes FUNCTN over NOP variables from the start point P.
//   P       in: start point; out: the centroid of the last simplex, which is
//           where the last evaluation of the search was made.
//   STEP    initial step per variable, 0 = the variable is not varied; halved
//           in place at every restart after a failed quadratic fit.
//   FUNC    out: f at the returned P.
//   MAX     evaluation budget, compared at each convergence test.
//   IPRINT  < 0 silent (except the restart line), 0 convergence and final
//           reports, > 0 also a progress line every IPRINT evaluations.
//   STOPCR  bound on the RMS of the simplex values, and on the change of
//           their mean between two consecutive passed tests.
//   NLOOP   cycles between convergence tests.
//   IQUAD   > 0: fit a quadratic surface after convergence.
//   SIMP    the fit first pushes vertices outward until their values exceed
//           the minimum by at least SIMP.
//   VAR     out: diagonal of the inverse information matrix (completed fit).
//   IFAULT  out: 0 success; 1 more than MAX evaluations; 2 the fitted matrix
//           of second derivatives was not positive definite and the budget
//           was exhausted; 3 NOP < 1; 4 NLOOP < 1 (also when NOP < 1);
//           5 the working storage for NOP variables cannot be allocated
//           (NOP(NOP + 1)/2 above the largest long_int, or out of memory).
//           After a completed fit with printing, the result code of the
//           inversion of the inverse information matrix.
int NELMEAD(double* P, double* STEP, std::int32_t* NOP, double* FUNC, std::int32_t* MAX, std::int32_t* IPRINT,
            double* STOPCR, std::int32_t* NLOOP, std::int32_t* IQUAD, double* SIMP, double* VAR,
            void (*FUNCTN)(std::int32_t*, double*, double*), std::int32_t* IFAULT);

// Generalized inverse of the symmetric positive semi-definite packed matrix A
// of order N into C (C may be A). W: work array of N doubles. NULLTY: out,
// the rank deficiency. IFAULT: 0 success, 1 N < 1, 2 A not positive
// semi-definite. RMAX: out, a bound on the relative accuracy of the diagonal.
// N(N + 1)/2 must be representable as std::int32_t.
int SYMINV(double* A, std::int32_t* N, double* C, double* W, std::int32_t* NULLTY, std::int32_t* IFAULT,
           double* RMAX);

// Cholesky factor U (packed lower triangle, U·Uᵀ = A; U may be A) of the
// symmetric positive semi-definite packed matrix A of order N, with diagonal
// elements below the rounding level taken as zero (counted in NULLTY).
// IFAULT and RMAX as for SYMINV; R: out, N bounds on the relative accuracy
// of the diagonal elements of U.
int CHOLA(double* A, std::int32_t* N, double* U, std::int32_t* NULLTY, std::int32_t* IFAULT, double* RMAX,
          double* R);
