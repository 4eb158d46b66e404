// The integrator's internal routines, declared for each other and for tests.
//
// dlinpk.cpp holds the LINPACK-style dense and banded LU solves, ddassl.cpp
// the BDF step with its start-up, interpolation, weights, norm and iteration
// matrix, ddasrt.cpp the driver and the root finder, daux.cpp the messages.
// Every argument is passed by address; arrays are 1-based in the comments.
#pragma once
#include <cstddef>

#include "ddasrt.h"
#include "long_int.h"

// Level-1 BLAS and the LAPACK machine-parameter query (Fortran linkage).
extern "C" {
long_int idamax_(long_int* n, double* x, long_int* incx);
void dscal_(long_int* n, double* a, double* x, long_int* incx);
void daxpy_(long_int* n, double* a, double* x, long_int* incx, double* y, long_int* incy);
void dcopy_(long_int* n, double* x, long_int* incx, double* y, long_int* incy);
double dlamch_(const char* cmach, std::size_t cmach_length);
}

// Dense and banded LU factorisation with partial pivoting, and the solves.
int DGEFA(double* a, long_int* lda, long_int* n, long_int* ipvt, long_int* info);
int DGESL(double* a, long_int* lda, long_int* n, long_int* ipvt, double* b, long_int* job);
int DGBFA(double* abd, long_int* lda, long_int* n, long_int* ml, long_int* mu, long_int* ipvt, long_int* info);
int DGBSL(double* abd, long_int* lda, long_int* n, long_int* ml, long_int* mu, long_int* ipvt, double* b,
          long_int* job);

// Iteration matrix: evaluation with factorisation, and the solve.
int DDAJAC(long_int* neq, double* x, double* y, double* yprime, double* delta, double* cj, double* h, long_int* ier,
           double* wt, double* e, double* wm, long_int* iwm, DDASRT_RES res, long_int* ires, double* uround,
           DDASRT_JAC jac, double* rpar, long_int* ipar, long_int* ntemp);
int DDASLV(long_int* neq, double* delta, double* wm, long_int* iwm);

// Error weights, weighted RMS norm, interpolation, consistent start-up.
int DDAWTS(long_int* neq, long_int* iwt, double* rtol, double* atol, double* v, double* wt);
double DDANRM(long_int* neq, double* v, double* wt);
int DDATRP(double* x, double* xout, double* yout, double* ypout, long_int* neq, long_int* kold, double* phi,
           double* psi);
int DDAINI(double* x, double* y, double* yprime, long_int* neq, DDASRT_RES res, DDASRT_JAC jac, double* h, double* wt,
           long_int* idid, double* rpar, long_int* ipar, double* phi, double* delta, double* e, double* wm,
           long_int* iwm, double* hmin, double* uround, long_int* nonneg, long_int* ntemp);

// One BDF step.
int DDASTP(double* x, double* y, double* yprime, long_int* neq, DDASRT_RES res, DDASRT_JAC jac, double* h,
           double* wt, long_int* jstart, long_int* idid, double* rpar, long_int* ipar, double* phi, double* delta,
           double* e, double* wm, long_int* iwm, double* alpha, double* beta, double* gamma, double* psi,
           double* sigma, double* cj, double* cjold, double* hold, double* s, double* hmin, double* uround,
           long_int* iphase, long_int* jcalc, long_int* k, long_int* kold, long_int* ns, long_int* nonneg,
           long_int* ntemp);

// Root checks around a step, and the Illinois root search.
int DRCHEK(long_int* job, DDASRT_G g, long_int* ng, long_int* neq, double* tn, double* tout, double* y, double* yp,
           double* phi, double* psi, long_int* kold, double* g0, double* g1, double* gx, long_int* jroot,
           long_int* irt, double* uround, long_int* info3, double* rwork, long_int* iwork, double* rpar,
           long_int* ipar);
int DROOTS(long_int* ng, double* hmin, long_int* jflag, double* x0, double* x1, double* g0, double* g1, double* gx,
           double* x, long_int* jroot, long_int* imax, long_int* last, double* alpha, double* x2);

// One diagnostic message with up to two integer and two real values.
int XERRWV(const char* msg, long_int* nmes, long_int* nerr, long_int* level, long_int* ni, long_int* i1,
           long_int* i2, long_int* nr, double* r1, double* r2);

// Prints message number `number` of the integrator's catalogue through
// XERRWV, with its own text and level and the given values.
void print_integrator_message(long_int number, long_int ni = 0, long_int i1 = 0, long_int i2 = 0, long_int nr = 0,
                              double r1 = 0.0, double r2 = 0.0);
