// UPDATE: revises the factored inverse H of the interpolation system when
// NEWUOB moves interpolation point KNEW to a new point.
//
// Plane rotations first gather row KNEW of ZMAT into at most two columns (the
// first, and JL, the first column of the other sign), so that the updating
// formula with denominator DENOM = ALPHA BETA + TAU^2 changes only those
// columns and BMAT. A zero denominator has no update: the matrices then keep
// the rotated factorization of the same H.
#include <cmath>

#include "long_int.h"
#include "newuoa_routines.h"

namespace {

constexpr double ONE = 1.0;
constexpr double ZERO = 0.0;

// Arguments of the current call and their 1-based accessors.
long_int npt;
long_int ndim;
double* bmat_arg;
double* zmat_arg;

double& bmat(long_int i, long_int j) { return bmat_arg[(j - 1) * ndim + (i - 1)]; }
double& zmat(long_int i, long_int j) { return zmat_arg[(j - 1) * npt + (i - 1)]; }

// Working variables.
long_int JL, JA, JB, JP, IFLAG;
double ALPHA, TAU, TAUSQ, DENOM, SCALA, SCALB, TEMP, TEMPA, TEMPB;

}  // namespace

int UPDATE(long_int* N, long_int* NPT, double* BMAT, double* ZMAT, long_int* IDZ, long_int* NDIM, double* VLAG,
           double* BETA, long_int* KNEW, double* W)
{
    const long_int n = *N;
    npt = *NPT;
    ndim = *NDIM;
    bmat_arg = BMAT;
    zmat_arg = ZMAT;
    const long_int nptm = npt - n - 1;
    const long_int knew = *KNEW;
    auto vlag = [&](long_int i) -> double& { return VLAG[i - 1]; };
    auto w = [&](long_int i) -> double& { return W[i - 1]; };

    // Rotations within each sign group zero row KNEW of ZMAT except in
    // column 1 and column JL.
    JL = 1;
    for (long_int j = 2; j <= nptm; ++j) {
        if (j == *IDZ) {
            JL = *IDZ;
        } else if (zmat(knew, j) != ZERO) {
            TEMP = std::sqrt(zmat(knew, JL) * zmat(knew, JL) + zmat(knew, j) * zmat(knew, j));
            TEMPA = zmat(knew, JL) / TEMP;
            TEMPB = zmat(knew, j) / TEMP;
            for (long_int i = 1; i <= npt; ++i) {
                TEMP = TEMPA * zmat(i, JL) + TEMPB * zmat(i, j);
                zmat(i, j) = TEMPA * zmat(i, j) - TEMPB * zmat(i, JL);
                zmat(i, JL) = TEMP;
            }
            zmat(knew, j) = ZERO;
        }
    }

    // W := the first NPT components of column KNEW of H; the denominator.
    TEMPA = zmat(knew, 1);
    if (*IDZ >= 2) TEMPA = -TEMPA;
    if (JL > 1) TEMPB = zmat(knew, JL);
    for (long_int i = 1; i <= npt; ++i) {
        w(i) = TEMPA * zmat(i, 1);
        if (JL > 1) w(i) += TEMPB * zmat(i, JL);
    }
    ALPHA = w(knew);
    TAU = vlag(knew);
    TAUSQ = TAU * TAU;
    DENOM = ALPHA * *BETA + TAUSQ;
    vlag(knew) -= ONE;
    if (DENOM == ZERO) return 0;

    // New columns of ZMAT; IDZ follows the signs of the new columns.
    IFLAG = 0;
    if (JL == 1) {
        TEMP = std::sqrt(std::fabs(DENOM));
        TEMPB = TEMPA / TEMP;
        TEMPA = TAU / TEMP;
        for (long_int i = 1; i <= npt; ++i) zmat(i, 1) = TEMPA * zmat(i, 1) - TEMPB * vlag(i);
        if (*IDZ >= 2) IFLAG = 1;
    } else {
        JA = 1;
        if (*BETA >= ZERO) JA = JL;
        JB = JL + 1 - JA;
        TEMP = zmat(knew, JB) / DENOM;
        TEMPA = TEMP * *BETA;
        TEMPB = TEMP * TAU;
        TEMP = zmat(knew, JA);
        SCALA = ONE / std::sqrt(std::fabs(*BETA) * TEMP * TEMP + TAUSQ);
        SCALB = SCALA * std::sqrt(std::fabs(DENOM));
        for (long_int i = 1; i <= npt; ++i) {
            zmat(i, JA) = SCALA * (TAU * zmat(i, JA) - TEMP * vlag(i));
            zmat(i, JB) = SCALB * (zmat(i, JB) - TEMPA * w(i) - TEMPB * vlag(i));
        }
        if (DENOM <= ZERO) {
            if (*BETA < ZERO) *IDZ += 1;
            if (*BETA >= ZERO) IFLAG = 1;
        }
    }

    // A column that changed sign moves to the other group.
    if (IFLAG == 1) {
        *IDZ -= 1;
        for (long_int i = 1; i <= npt; ++i) {
            TEMP = zmat(i, 1);
            zmat(i, 1) = zmat(i, *IDZ);
            zmat(i, *IDZ) = TEMP;
        }
    }

    // BMAT, keeping its last N rows symmetric.
    for (long_int j = 1; j <= n; ++j) {
        JP = npt + j;
        w(JP) = bmat(*KNEW, j);
        TEMPA = (ALPHA * vlag(JP) - TAU * w(JP)) / DENOM;
        TEMPB = (-*BETA * w(JP) - TAU * vlag(JP)) / DENOM;
        for (long_int i = 1; i <= JP; ++i) {
            bmat(i, j) += TEMPA * vlag(i) + TEMPB * w(i);
            if (i > npt) bmat(JP, i - npt) = bmat(i, j);
        }
    }
    return 0;
}
