// NEWUOA: unconstrained minimization of a function of N variables without
// derivatives, by a quadratic model that interpolates the function at NPT
// points and is minimized in a trust region whose resolution RHO falls from
// RHOBEG to RHOEND.
//
// Every argument is passed by address and arrays are described with 1-based
// indices. The routines keep their working variables in static storage and
// are not reentrant; CALFUN must not call NEWUOA. Reports are printed on
// standard output. The int result is always 0: the early returns (NPT out of
// range, MAXFUN evaluations used, a trust-region step that fails to reduce the
// model) are reported only by their printed lines.
#pragma once
#include <cstdint>

// Objective: *value := f(point), point of *count doubles.
using NEWUOA_CALFUN = void (*)(std::int32_t* count, double* point, double* value);

// Minimizes CALFUN from the start point X.
//   N       number of variables.
//   NPT     number of interpolation points, N + 2 <= NPT <= (N + 2)(N + 1)/2;
//           otherwise a message is printed and X is returned unchanged
//           without any evaluation.
//   X       in: start point; out: the best point found.
//   RHOBEG  initial trust-region radius and distance of the initial points.
//   RHOEND  final resolution, 0 < RHOEND <= RHOBEG.
//   IPRINT  0 silent, 1 final report, 2 also every reduction of RHO,
//           3 also every function value.
//   MAXFUN  evaluation budget (values below 1 count as 1).
//   W       workspace of at least (NPT + 13)(NPT + N) + 3N(N + 3)/2 doubles.
int NEWUOA(std::int32_t* N, std::int32_t* NPT, double* X, double* RHOBEG, double* RHOEND, std::int32_t* IPRINT,
           std::int32_t* MAXFUN, double* W, void (*CALFUN)(std::int32_t*, double*, double*));
