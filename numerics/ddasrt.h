// DDASRT: the DAE integrator with root finding.
//
// Solves F(t, y, y') = 0 with variable-order, variable-step backward
// differentiation formulas and stops where one of NG root functions g(t, y)
// changes sign. All arguments are passed by address, arrays are described
// with 1-based indices and all storage lives in the caller's RWORK and IWORK.
// Results and failures are reported through IDID; the routine returns 0.
#pragma once
#include <cstdint>

// Residual: delta := F(t, y, yprime); ires is 0 on entry, −1 asks for a
// smaller step, −2 stops the integration.
using DDASRT_RES = int (*)(double* t, double* y, double* yprime, double* delta, std::int32_t* ires, double* rpar,
                           std::int32_t* ipar);
// Iteration matrix dF/dy + cj·dF/dy' into pd (zeroed before the call).
using DDASRT_JAC = int (*)(double* t, double* y, double* yprime, double* pd, double* cj, double* rpar,
                           std::int32_t* ipar);
// Root functions: gout(i) := g_i(t, y), i = 1 .. ng.
using DDASRT_G = int (*)(std::int32_t* neq, double* t, double* y, std::int32_t* ng, double* gout, double* rpar,
                         std::int32_t* ipar);

int DDASRT(DDASRT_RES res, std::int32_t* neq, double* t, double* y, double* yprime, double* tout, std::int32_t* info,
           double* rtol, double* atol, std::int32_t* idid, double* rwork, std::int32_t* lrw, std::int32_t* iwork,
           std::int32_t* liw, double* rpar, std::int32_t* ipar, DDASRT_JAC jac, DDASRT_G g, std::int32_t* ng,
           std::int32_t* jroot);
