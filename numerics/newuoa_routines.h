// The routines behind NEWUOA, declared for each other and for tests.
//
// Conventions of the whole family: every argument by address, 1-based index
// descriptions, matrices stored column by column. XPT (NPT x N) holds the
// interpolation points relative to XBASE, one row per point. The inverse H
// of the interpolation system is held as BMAT (NDIM x N, NDIM = NPT + N: its
// last N columns) and ZMAT (NPT x (NPT - N - 1)) with IDZ: the leading
// NPT x NPT block of H is the sum over J of the outer products of the
// columns of ZMAT, each taken negatively when J < IDZ. The model's second
// derivative matrix is HQ (packed upper triangle, (I, J) with I <= J at
// J(J - 1)/2 + I) plus the sum over K of PQ(K) times the outer product of
// row K of XPT with itself. Working variables are static.
#pragma once
#include "long_int.h"
#include "newuoa.h"

// The whole minimization, on NEWUOA's partition of its workspace.
int NEWUOB(long_int* N, long_int* NPT, double* X, double* RHOBEG, double* RHOEND, long_int* IPRINT,
           long_int* MAXFUN, double* XBASE, double* XOPT, double* XNEW, double* XPT, double* FVAL, double* GQ,
           double* HQ, double* PQ, double* BMAT, double* ZMAT, long_int* NDIM, double* D, double* VLAG, double* W,
           NEWUOA_CALFUN CALFUN);

// Approximate minimizer STEP of the model within |STEP| <= DELTA around
// XOPT (truncated conjugate gradients, then turns on the boundary). D, G,
// HD, HS: work arrays of N. CRVMIN: out, the least curvature met along the
// conjugate directions, 0 when the step reached the boundary.
int TRSAPP(long_int* N, long_int* NPT, double* XOPT, double* XPT, double* GQ, double* HQ, double* PQ,
           double* DELTA, double* STEP, double* D, double* G, double* HD, double* HS, double* CRVMIN);

// Revises BMAT, ZMAT and IDZ when interpolation point KNEW is replaced by a
// new point. VLAG (NDIM): H w of the new point, as NEWUOB forms it (H times
// the difference of w from that of XOPT, plus 1 in position KOPT); reduced
// by 1 in position KNEW on return. BETA: that of the new point. W: work
// array of NDIM. When the denominator ALPHA BETA + TAU^2 of the update is 0
// the matrices are left as they are.
int UPDATE(long_int* N, long_int* NPT, double* BMAT, double* ZMAT, long_int* IDZ, long_int* NDIM, double* VLAG,
           double* BETA, long_int* KNEW, double* W);

// Step D of length DELTA from XOPT that makes the modulus of the KNEW-th
// Lagrange function large; ALPHA := the KNEW-th diagonal element of H.
// HCOL (NPT), GC, GD, S, W (N): work arrays. When point KNEW coincides with
// XOPT there is no direction to start from: D is left as it is.
int BIGLAG(long_int* N, long_int* NPT, double* XOPT, double* XPT, double* BMAT, double* ZMAT, long_int* IDZ,
           long_int* NDIM, long_int* KNEW, double* DELTA, double* D, double* ALPHA, double* HCOL, double* GC,
           double* GD, double* S, double* W);

// Replaces the step D by one of the same length that makes the modulus of
// the denominator of the update large, and returns the W (NDIM), VLAG (NDIM)
// and BETA of the new step. S (N), WVEC and PROD (NDIM x 5): work arrays.
// When no second direction can be formed, it returns at once and leaves D,
// W, VLAG and BETA as the caller had them.
int BIGDEN(long_int* N, long_int* NPT, double* XOPT, double* XPT, double* BMAT, double* ZMAT, long_int* IDZ,
           long_int* NDIM, long_int* KOPT, long_int* KNEW, double* D, double* W, double* VLAG, double* BETA,
           double* S, double* WVEC, double* PROD);
