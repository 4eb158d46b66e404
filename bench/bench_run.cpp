// Whole runs of the program on the shipped example: the default run (stop
// time 5) and a long run (stop time 500), each as a separate process and
// in-process. Beside the wall time: integrator steps, residual and
// root-function evaluations, the share of the time spent outside DDASRT,
// rows stored, and the peak memory of the process runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_support.h"

namespace {

void whole_process(benchmark::State& state, double stop)
{
    const std::string init = bench::example_with_stop(stop), result = bench::temp_path("res.plt");
    const std::vector<std::string> command = {QUENMAR_BINARY, "-f", init, "-r", result};
    for (auto _ : state) {
        if (bench::spawn(command) != 0) state.SkipWithError("the run failed");
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(bench::peak_memory_kib(command)) / 1024.0;
    std::filesystem::remove(init);
    std::filesystem::remove(result);
}

void in_process(benchmark::State& state, double stop)
{
    const std::string init = bench::example_with_stop(stop), result = bench::temp_path("res.plt");
    double outside = 0, total = 0;
    long rows = 0;
    dassl_timing = true;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        rows = bench::run_in_process(init, result);
        if (rows < 0) state.SkipWithError("the run failed");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        total += seconds;
        outside += seconds - dassl_statistics.seconds_in_integrator;
    }
    dassl_timing = false;
    state.counters["steps"] = static_cast<double>(dassl_statistics.steps);
    state.counters["residuals"] = static_cast<double>(dassl_statistics.residual_evaluations);
    state.counters["root_functions"] = static_cast<double>(dassl_statistics.root_evaluations);
    state.counters["integrator_calls"] = static_cast<double>(dassl_statistics.calls);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["outside_DDASRT_share"] = total > 0 ? outside / total : 0;
    std::filesystem::remove(init);
    std::filesystem::remove(result);
}

}  // namespace

BENCHMARK_CAPTURE(whole_process, default_run, 5.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(whole_process, long_run, 500.0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(in_process, default_run, 5.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(in_process, long_run, 500.0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
