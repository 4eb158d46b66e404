// DDASRT on two workloads: the stiff Robertson kinetics over [0, 4e9] with
// output at the reference times, and y' = sin(628.318530717·t) over [0, 5]
// driven in stretches of 0.001 as the simulation loop drives the model. Each
// figure carries the steps, residual evaluations and matrix evaluations of
// one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ddasrt.h"

namespace {

int robertson(double*, double* y, double* yprime, double* delta, std::int32_t*, double*, std::int32_t*)
{
    delta[0] = -0.04 * y[0] + 1.0e4 * y[1] * y[2] - yprime[0];
    delta[1] = 0.04 * y[0] - 1.0e4 * y[1] * y[2] - 3.0e7 * y[1] * y[1] - yprime[1];
    delta[2] = (y[0] - 1.0) + y[1] + y[2];
    return 0;
}

int fast_sine(double* t, double*, double* yprime, double* delta, std::int32_t*, double*, std::int32_t*)
{
    delta[0] = yprime[0] - std::sin(628.318530717 * *t);
    return 0;
}

struct Run {
    std::int32_t steps = 0, residuals = 0, matrices = 0, idid = 0;
};

// Integrates from t = 0 through the given targets, continuing after each.
Run integrate(DDASRT_RES res, std::vector<double> y, std::vector<double> yprime, double rtol, double atol,
              const std::vector<double>& targets)
{
    std::int32_t neq = static_cast<std::int32_t>(y.size()), ng = 0;
    std::int32_t lrw = 50 + 9 * neq + neq * neq, liw = 20 + neq;
    std::vector<double> rwork(lrw, 0.0);
    std::vector<std::int32_t> iwork(liw, 0);
    std::int32_t info[15] = {}, idid = 0, jroot = 0;
    double t = 0.0;
    for (double target : targets) {
        double tout = target;
        DDASRT(res, &neq, &t, y.data(), yprime.data(), &tout, info, &rtol, &atol, &idid, rwork.data(), &lrw,
               iwork.data(), &liw, nullptr, nullptr, nullptr, nullptr, &ng, &jroot);
        if (idid < 0) break;
        info[0] = 1;
    }
    return {iwork[10], iwork[11], iwork[12], idid};
}

void report(benchmark::State& state, const Run& run)
{
    state.counters["steps"] = run.steps;
    state.counters["residuals"] = run.residuals;
    state.counters["matrices"] = run.matrices;
    if (run.idid < 0) state.SkipWithError("the integration failed");
}

void BM_Robertson(benchmark::State& state)
{
    std::vector<double> targets;
    for (double t = 0.4; t <= 4.1e9; t *= 10.0) targets.push_back(t);
    Run run;
    for (auto _ : state) {
        run = integrate(robertson, {1.0, 0.0, 0.0}, {-0.04, 0.04, 0.0}, 1e-10, 1e-10, targets);
        benchmark::DoNotOptimize(run);
    }
    report(state, run);
}
BENCHMARK(BM_Robertson)->Unit(benchmark::kMillisecond);

void BM_FastSineInStretches(benchmark::State& state)
{
    std::vector<double> targets;
    for (int k = 1; k <= 5000; ++k) targets.push_back(0.001 * k);
    Run run;
    for (auto _ : state) {
        run = integrate(fast_sine, {0.0}, {0.0}, 1e-10, 1e-10, targets);
        benchmark::DoNotOptimize(run);
    }
    report(state, run);
}
BENCHMARK(BM_FastSineInStretches)->Unit(benchmark::kMillisecond);

}  // namespace
