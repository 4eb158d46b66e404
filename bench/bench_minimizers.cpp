// NEWUOA and Nelder–Mead side by side on test functions with known minima:
// wall time per minimization, with the number of function values and the
// least value found beside each figure.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "nelmead.h"
#include "newuoa.h"

namespace {

// Shared by the three test functions, which each add one per call. The drivers zero it inside the
// timing loop, so the reported counter belongs to the last iteration alone and not to the sum over
// iterations.
long evaluations = 0;

// Sum of i * (x_i - i)^2: a convex quadratic with its minimum 0 at x_i = i.
void quadratic(std::int32_t* n, double* x, double* f)
{
    ++evaluations;
    *f = 0;
    for (int i = 0; i < *n; ++i) *f += (i + 1) * (x[i] - (i + 1)) * (x[i] - (i + 1));
}

void rosenbrock(std::int32_t*, double* x, double* f)
{
    ++evaluations;
    *f = 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1 - x[0]) * (1 - x[0]);
}

// The Chebyquad problem: the squared errors of Chebyshev integrals.
void chebyquad(std::int32_t* n, double* x, double* f)
{
    ++evaluations;
    const int size = *n;
    // One entry for each of the size + 1 residuals; entry i gathers the Chebyshev polynomial of
    // degree i + 1, shifted to [0, 1], over the points.
    std::vector<double> sums(static_cast<std::size_t>(size + 1), 0.0);
    for (int j = 0; j < size; ++j) {
        double t1 = 1, t2 = 2 * x[j] - 1;
        // Twice the degree-one value, fixed here because t2 moves on to higher degrees in the
        // recurrence below.
        const double t = 2 * t2;
        for (int i = 0; i <= size; ++i) {
            sums[static_cast<std::size_t>(i)] += t2;
            const double next = t * t2 - t1;
            t1 = t2;
            t2 = next;
        }
    }
    *f = 0;
    for (int i = 1; i <= size + 1; ++i) {
        double value = sums[static_cast<std::size_t>(i - 1)] / size;
        // The integral over [0, 1] is 0 for odd degrees and -1/(i*i - 1) for even ones, so
        // subtracting it adds, for example, 1/3 at i = 2.
        if (i % 2 == 0) value += 1.0 / (i * i - 1);
        *f += value * value;
    }
}

struct Problem {
    NEWUOA_CALFUN function;
    std::vector<double> start;
};

Problem problem(int which, int n)
{
    switch (which) {
    case 0: return {quadratic, std::vector<double>(static_cast<std::size_t>(n), 0.0)};
    // Ignores n: the start always has two coordinates, which is why the drivers take n again from
    // the start vector.
    case 1: return {rosenbrock, {-1.2, 1.0}};
    default: {
        std::vector<double> x;
        for (int i = 1; i <= n; ++i) x.push_back(static_cast<double>(i) / (n + 1));
        return {chebyquad, x};
    }
    }
}

void newuoa_run(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    std::int32_t n = static_cast<std::int32_t>(state.range(1));
    Problem p = problem(which, n);
    // Must precede the sizes below, since npt and the workspace length derive from n. With n = 8,
    // npt is 17 and w holds 30 * 25 + 132 = 882 values.
    n = static_cast<std::int32_t>(p.start.size());
    std::int32_t npt = 2 * n + 1, iprint = 0, maxfun = 50000;
    // For Chebyquad the start points lie 1/(n + 1) apart, as does the first from 0, so the initial
    // radius is a fifth of that spacing.
    double rhobeg = which == 2 ? 0.2 * p.start[0] : 0.5, rhoend = 1e-6;
    std::vector<double> w(static_cast<std::size_t>((npt + 13) * (npt + n) + 3 * n * (n + 3) / 2));
    double least = 0;
    for (auto _ : state) {
        std::vector<double> x = p.start;
        evaluations = 0;
        NEWUOA(&n, &npt, x.data(), &rhobeg, &rhoend, &iprint, &maxfun, w.data(), p.function);
        // Gets the value at the final point with one extra call, which the decrement takes out of
        // the count again.
        p.function(&n, x.data(), &least);
        --evaluations;
    }
    state.counters["evaluations"] = static_cast<double>(evaluations);
    state.counters["least_value"] = least;
}

void nelmead_run(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    std::int32_t n = static_cast<std::int32_t>(state.range(1));
    Problem p = problem(which, n);
    n = static_cast<std::int32_t>(p.start.size());
    std::int32_t max = 50000, iprint = -1, nloop = 2 * n, iquad = 0, ifault = 0;
    double stopcr = 1e-12, simp = 1e-6, value = 0;
    std::vector<double> step(static_cast<std::size_t>(n), which == 2 ? 0.2 * p.start[0] : 0.5);
    std::vector<double> var(static_cast<std::size_t>(n));
    for (auto _ : state) {
        // Fresh copies let each iteration begin from the same point and step sizes, whatever the
        // previous call wrote to its arrays.
        std::vector<double> x = p.start, steps = step;
        evaluations = 0;
        NELMEAD(x.data(), steps.data(), &n, &value, &max, &iprint, &stopcr, &nloop, &iquad, &simp, var.data(),
                p.function, &ifault);
    }
    state.counters["evaluations"] = static_cast<double>(evaluations);
    state.counters["least_value"] = value;
    state.counters["ifault"] = ifault;
}

}  // namespace

// Arguments: problem (0 quadratic, 1 Rosenbrock, 2 Chebyquad), size.
BENCHMARK(newuoa_run)->ArgNames({"problem", "n"})->Args({0, 8})->Args({1, 2})->Args({2, 2})->Args({2, 4})
    ->Args({2, 6})->Args({2, 8})->Unit(benchmark::kMicrosecond);
// The same pairs as for newuoa_run, so the two tables compare row by row.
BENCHMARK(nelmead_run)->ArgNames({"problem", "n"})->Args({0, 8})->Args({1, 2})->Args({2, 2})->Args({2, 4})
    ->Args({2, 6})->Args({2, 8})->Unit(benchmark::kMicrosecond);
