// Test support for the NEWUOA routines: the interpolation system of a set of
// points built and inverted densely, independently of the routines, and the
// quantities the routines compute from its inverse H (Lagrange functions,
// the vector H w of a new point, BETA).
//
// Points are stored like NEWUOB's XPT: NPT x N, column by column. The full
// system has order NPT + N + 1 with rows 1..NPT for the points, NPT + 1 for
// the constant and NPT + 2..NPT + N + 1 for the linear terms; BMAT and ZMAT
// leave out row and column NPT + 1.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace newuoa_test {

// Square dense matrix with 1-based access.
struct Square {
    int order = 0;
    std::vector<double> v;
    explicit Square(int n = 0) : order(n), v(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0) {}
    double& operator()(int i, int j) { return v[static_cast<size_t>((j - 1) * order + (i - 1))]; }
    double operator()(int i, int j) const { return v[static_cast<size_t>((j - 1) * order + (i - 1))]; }
};

// Inverse by Gauss–Jordan elimination with partial pivoting.
inline Square inverse(Square a)
{
    const int n = a.order;
    Square b(n);
    for (int i = 1; i <= n; ++i) b(i, i) = 1.0;
    for (int k = 1; k <= n; ++k) {
        int p = k;
        for (int i = k + 1; i <= n; ++i) {
            if (std::fabs(a(i, k)) > std::fabs(a(p, k))) p = i;
        }
        if (a(p, k) == 0.0) throw std::runtime_error("singular interpolation system");
        for (int j = 1; j <= n; ++j) {
            std::swap(a(k, j), a(p, j));
            std::swap(b(k, j), b(p, j));
        }
        const double pivot = a(k, k);
        for (int j = 1; j <= n; ++j) {
            a(k, j) /= pivot;
            b(k, j) /= pivot;
        }
        for (int i = 1; i <= n; ++i) {
            if (i == k || a(i, k) == 0.0) continue;
            const double f = a(i, k);
            for (int j = 1; j <= n; ++j) {
                a(i, j) -= f * a(k, j);
                b(i, j) -= f * b(k, j);
            }
        }
    }
    return b;
}

// Deterministic pseudo-random numbers in [-1, 1).
struct Sequence {
    std::uint32_t state;
    double next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

struct System {
    std::int32_t n = 0;
    std::int32_t npt = 0;
    std::int32_t ndim = 0;
    std::int32_t nptm = 0;
    std::vector<double> xpt;   // NPT x N
    Square h;                  // the full inverse
    std::vector<double> bmat;  // NDIM x N
    std::vector<double> zmat;  // NPT x NPTM, every column with sign +1
    std::int32_t idz = 1;

    double point(int k, int i) const { return xpt[static_cast<size_t>((i - 1) * npt + (k - 1))]; }
    double& bmat_at(int i, int j) { return bmat[static_cast<size_t>((j - 1) * ndim + (i - 1))]; }
    double& zmat_at(int i, int j) { return zmat[static_cast<size_t>((j - 1) * npt + (i - 1))]; }
    // Row index in H of row i of BMAT (and of VLAG).
    int h_index(int i) const { return i <= npt ? i : i + 1; }

    // The full vector w of a point x (relative to XBASE).
    std::vector<double> w_of(const std::vector<double>& x) const
    {
        std::vector<double> w(static_cast<size_t>(npt + n + 1));
        for (int k = 1; k <= npt; ++k) {
            double dot = 0.0;
            for (int i = 1; i <= n; ++i) dot += point(k, i) * x[static_cast<size_t>(i - 1)];
            w[static_cast<size_t>(k - 1)] = 0.5 * dot * dot;
        }
        w[static_cast<size_t>(npt)] = 1.0;
        for (int i = 1; i <= n; ++i) w[static_cast<size_t>(npt + i)] = x[static_cast<size_t>(i - 1)];
        return w;
    }

    // H w of a point in the layout of VLAG (NDIM components).
    std::vector<double> vlag_of(const std::vector<double>& x) const
    {
        const std::vector<double> w = w_of(x);
        std::vector<double> v(static_cast<size_t>(ndim), 0.0);
        for (int i = 1; i <= ndim; ++i) {
            for (int j = 1; j <= npt + n + 1; ++j) v[static_cast<size_t>(i - 1)] += h(h_index(i), j) * w[static_cast<size_t>(j - 1)];
        }
        return v;
    }

    // BETA of a point: |x|^4/2 - w^T H w.
    double beta_of(const std::vector<double>& x) const
    {
        const std::vector<double> w = w_of(x);
        double xx = 0.0;
        for (double c : x) xx += c * c;
        double whw = 0.0;
        for (int i = 1; i <= npt + n + 1; ++i) {
            for (int j = 1; j <= npt + n + 1; ++j) whw += w[static_cast<size_t>(i - 1)] * h(i, j) * w[static_cast<size_t>(j - 1)];
        }
        return 0.5 * xx * xx - whw;
    }

    // The K-th Lagrange function at x.
    double lagrange(int k, const std::vector<double>& x) const
    {
        const std::vector<double> w = w_of(x);
        double sum = 0.0;
        for (int j = 1; j <= npt + n + 1; ++j) sum += h(k, j) * w[static_cast<size_t>(j - 1)];
        return sum;
    }
};

// The interpolation system of the points xpt (NPT x N), inverted, with
// BMAT and a factor ZMAT of the leading block (pivoted Cholesky: the block
// is positive semi-definite of rank NPT - N - 1).
inline System make_system(std::int32_t n, std::int32_t npt, std::vector<double> xpt)
{
    System s;
    s.n = n;
    s.npt = npt;
    s.ndim = npt + n;
    s.nptm = npt - n - 1;
    s.xpt = std::move(xpt);
    const int order = npt + n + 1;
    Square w(order);
    for (int i = 1; i <= npt; ++i) {
        for (int j = 1; j <= npt; ++j) {
            double dot = 0.0;
            for (int l = 1; l <= n; ++l) dot += s.point(i, l) * s.point(j, l);
            w(i, j) = 0.5 * dot * dot;
        }
        w(i, npt + 1) = w(npt + 1, i) = 1.0;
        for (int l = 1; l <= n; ++l) w(i, npt + 1 + l) = w(npt + 1 + l, i) = s.point(i, l);
    }
    s.h = inverse(w);

    s.bmat.assign(static_cast<size_t>(s.ndim * n), 0.0);
    for (int i = 1; i <= s.ndim; ++i) {
        for (int j = 1; j <= n; ++j) s.bmat_at(i, j) = s.h(s.h_index(i), npt + 1 + j);
    }

    Square omega(npt);
    for (int i = 1; i <= npt; ++i) {
        for (int j = 1; j <= npt; ++j) omega(i, j) = s.h(i, j);
    }
    s.zmat.assign(static_cast<size_t>(npt * s.nptm), 0.0);
    for (int c = 1; c <= s.nptm; ++c) {
        int p = 1;
        for (int i = 2; i <= npt; ++i) {
            if (omega(i, i) > omega(p, p)) p = i;
        }
        const double root = std::sqrt(omega(p, p));
        for (int i = 1; i <= npt; ++i) s.zmat_at(i, c) = omega(i, p) / root;
        for (int i = 1; i <= npt; ++i) {
            for (int j = 1; j <= npt; ++j) omega(i, j) -= s.zmat_at(i, c) * s.zmat_at(j, c);
        }
    }
    return s;
}

// NPT points in general position: the origin, then pseudo-random points in
// the cube of half-width `scale`.
inline std::vector<double> random_points(std::int32_t n, std::int32_t npt, std::uint32_t seed, double scale)
{
    Sequence r{seed};
    std::vector<double> xpt(static_cast<size_t>(n * npt), 0.0);
    for (int k = 2; k <= npt; ++k) {
        for (int i = 1; i <= n; ++i) xpt[static_cast<size_t>((i - 1) * npt + (k - 1))] = scale * r.next();
    }
    return xpt;
}

// The leading block Z S Z^T that ZMAT and IDZ represent.
inline Square represented_omega(const std::vector<double>& zmat, std::int32_t npt, std::int32_t nptm, std::int32_t idz)
{
    Square omega(npt);
    for (int j = 1; j <= nptm; ++j) {
        const double sign = j < idz ? -1.0 : 1.0;
        for (int a = 1; a <= npt; ++a) {
            for (int b = 1; b <= npt; ++b) {
                omega(a, b) += sign * zmat[static_cast<size_t>((j - 1) * npt + a - 1)] *
                               zmat[static_cast<size_t>((j - 1) * npt + b - 1)];
            }
        }
    }
    return omega;
}

}  // namespace newuoa_test
