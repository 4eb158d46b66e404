// Dense and banded LU factorisation with partial pivoting and the matching
// solves, in the LINPACK form the integrator's Newton iterations use: the
// factors overwrite the matrix (U above, negated multipliers below the
// diagonal) and IPVT(k) records the row exchanged with row k. A zero pivot is
// reported through INFO; the solves must not be used then.
#include <algorithm>

#include "ddassl_routines.h"

namespace {
long_int unit_stride = 1;
}

// DGEFA: A (LDA × N, column by column) := its LU factors.
int DGEFA(double* a, long_int* lda, long_int* n, long_int* ipvt, long_int* info)
{
    static long_int j, k, l, length;
    static double t;
    auto A = [&](long_int row, long_int column) -> double& { return a[(row - 1) + (column - 1) * *lda]; };
    auto IPVT = [&](long_int index) -> long_int& { return ipvt[index - 1]; };

    *info = 0;
    for (k = 1; k <= *n - 1; ++k) {
        // Pivot: the first largest entry of the subcolumn.
        length = *n - k + 1;
        l = idamax_(&length, &A(k, k), &unit_stride) + k - 1;
        IPVT(k) = l;
        if (A(l, k) == 0.0) {
            *info = k;
            continue;
        }
        if (l != k) std::swap(A(l, k), A(k, k));

        // Multipliers, then elimination column by column.
        t = -1.0 / A(k, k);
        length = *n - k;
        dscal_(&length, &t, &A(k + 1, k), &unit_stride);
        for (j = k + 1; j <= *n; ++j) {
            t = A(l, j);
            if (l != k) {
                A(l, j) = A(k, j);
                A(k, j) = t;
            }
            daxpy_(&length, &t, &A(k + 1, k), &unit_stride, &A(k + 1, j), &unit_stride);
        }
    }
    IPVT(*n) = *n;
    if (A(*n, *n) == 0.0) *info = *n;
    return 0;
}

// DGESL: B := A⁻¹·B from the factors of DGEFA (JOB = 0).
int DGESL(double* a, long_int* lda, long_int* n, long_int* ipvt, double* b, long_int* /*job*/)
{
    static long_int k, l, length;
    static double t;
    auto A = [&](long_int row, long_int column) -> double& { return a[(row - 1) + (column - 1) * *lda]; };
    auto IPVT = [&](long_int index) -> long_int& { return ipvt[index - 1]; };
    auto B = [&](long_int index) -> double& { return b[index - 1]; };

    // Forward elimination: apply the row exchanges and multipliers (L).
    for (k = 1; k <= *n - 1; ++k) {
        l = IPVT(k);
        t = B(l);
        if (l != k) {
            B(l) = B(k);
            B(k) = t;
        }
        length = *n - k;
        daxpy_(&length, &t, &A(k + 1, k), &unit_stride, &B(k + 1), &unit_stride);
    }
    // Back substitution with U. Column 1 has no rows above the diagonal to
    // update: skipping its empty DAXPY spares a call per solve.
    for (k = *n; k >= 1; --k) {
        B(k) = B(k) / A(k, k);
        t = -B(k);
        length = k - 1;
        if (length > 0) daxpy_(&length, &t, &A(1, k), &unit_stride, &B(1), &unit_stride);
    }
    return 0;
}

// DGBFA: the band matrix ABD (LDA = 2·ML + MU + 1 rows, N columns; element
// (i, j) in row i − j + ML + MU + 1 of column j) := its LU factors.
int DGBFA(double* abd, long_int* lda, long_int* n, long_int* ml, long_int* mu, long_int* ipvt, long_int* info)
{
    static long_int i, j, jz, ju, k, l, lm, m, mm, length;
    static double t;
    auto ABD = [&](long_int row, long_int column) -> double& { return abd[(row - 1) + (column - 1) * *lda]; };
    auto IPVT = [&](long_int index) -> long_int& { return ipvt[index - 1]; };

    m = *ml + *mu + 1;
    *info = 0;

    // Clear the fill-in rows of the first columns.
    for (jz = *mu + 2; jz <= std::min(*n, m) - 1; ++jz)
        for (i = m + 1 - jz; i <= *ml; ++i) ABD(i, jz) = 0.0;
    jz = std::min(*n, m) - 1;
    ju = 0;

    for (k = 1; k <= *n - 1; ++k) {
        // Clear the fill-in rows of the column that enters the band.
        ++jz;
        if (jz <= *n && *ml >= 1)
            for (i = 1; i <= *ml; ++i) ABD(i, jz) = 0.0;

        // Pivot among the diagonal and the LM entries below it.
        lm = std::min(*ml, *n - k);
        length = lm + 1;
        l = idamax_(&length, &ABD(m, k), &unit_stride) + m - 1;
        IPVT(k) = l + k - m;
        if (ABD(l, k) == 0.0) {
            *info = k;
            continue;
        }
        if (l != m) std::swap(ABD(l, k), ABD(m, k));

        // Multipliers, then elimination in the columns the pivot row reaches.
        t = -1.0 / ABD(m, k);
        dscal_(&lm, &t, &ABD(m + 1, k), &unit_stride);
        ju = std::min(std::max(ju, *mu + IPVT(k)), *n);
        mm = m;
        for (j = k + 1; j <= ju; ++j) {
            --l;
            --mm;
            t = ABD(l, j);
            if (l != mm) {
                ABD(l, j) = ABD(mm, j);
                ABD(mm, j) = t;
            }
            daxpy_(&lm, &t, &ABD(m + 1, k), &unit_stride, &ABD(mm + 1, j), &unit_stride);
        }
    }
    IPVT(*n) = *n;
    if (ABD(m, *n) == 0.0) *info = *n;
    return 0;
}

// DGBSL: B := A⁻¹·B from the band factors of DGBFA (JOB = 0).
int DGBSL(double* abd, long_int* lda, long_int* n, long_int* ml, long_int* mu, long_int* ipvt, double* b,
          long_int* /*job*/)
{
    static long_int k, l, lm, m;
    static double t;
    auto ABD = [&](long_int row, long_int column) -> double& { return abd[(row - 1) + (column - 1) * *lda]; };
    auto IPVT = [&](long_int index) -> long_int& { return ipvt[index - 1]; };
    auto B = [&](long_int index) -> double& { return b[index - 1]; };

    m = *mu + *ml + 1;
    // Forward elimination with L (nothing to do without subdiagonals).
    if (*ml != 0) {
        for (k = 1; k <= *n - 1; ++k) {
            lm = std::min(*ml, *n - k);
            l = IPVT(k);
            t = B(l);
            if (l != k) {
                B(l) = B(k);
                B(k) = t;
            }
            daxpy_(&lm, &t, &ABD(m + 1, k), &unit_stride, &B(k + 1), &unit_stride);
        }
    }
    // Back substitution with U.
    for (k = *n; k >= 1; --k) {
        B(k) = B(k) / ABD(m, k);
        lm = std::min(k, m) - 1;
        t = -B(k);
        daxpy_(&lm, &t, &ABD(m - lm, k), &unit_stride, &B(k - lm), &unit_stride);
    }
    return 0;
}
