// Whole runs of the program on the shipped example: the default run (stop
// time 5) and a long run (stop time 500), each as a separate process and
// in-process. Beside the wall time: integrator steps, residual and
// root-function evaluations, the share of the time spent outside DDASRT,
// rows stored, and the peak memory of the process runs.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_interface.h"
#include "simulation_input.h"
#include "simulation_result.h"
#include "simulation_runtime.h"
#include "solver_dasrt.h"

namespace {

// The example file with the given stop time and the method dassl.
std::string init_file(double stop)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("quenmar_bench_" + std::to_string(getpid()) + "_" + std::to_string(stop) + ".txt");
    std::ifstream example(std::string(EXAMPLES_DIR) + "/Quenmar_init.txt");
    std::ofstream out(path);
    std::string line;
    for (int n = 1; std::getline(example, line); ++n) {
        if (n == 2) out << stop << "  stop time\n";
        else if (n == 4) out << "\"dassl\"  method\n";
        else out << line << "\n";
    }
    return path.string();
}

std::string result_path() { return (std::filesystem::temp_directory_path() / ("quenmar_bench_" + std::to_string(getpid()) + "_res.plt")).string(); }

void whole_process(benchmark::State& state, double stop)
{
    const std::string init = init_file(stop), result = result_path();
    const std::string command = std::string(QUENMAR_BINARY) + " -f " + init + " -r " + result + " >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("the run failed");
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::filesystem::remove(init);
    std::filesystem::remove(result);
}

void in_process(benchmark::State& state, double stop)
{
    const std::string init = init_file(stop), result = result_path();
    std::vector<std::string> words = {"Quenmar", "-f", init, "-r", result};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    double outside = 0, total = 0;
    long rows = 0;
    dassl_timing = true;
    for (auto _ : state) {
        globalData = initializeDataStruc(DF_ALL);
        setLocalData(globalData);
        double start = 0, stop_time = 5, step = 0.05, tolerance = 1e-10;
        long_int steps = 500;
        std::string method;
        read_input(static_cast<int>(argv.size()), argv.data(), globalData, start, stop_time, step, steps, tolerance,
                   method);
        globalData->lastEmitTime = start;
        globalData->emitRequested = 0;
        actualPoints = 0;
        currentPos = 0;
        const auto begin = std::chrono::steady_clock::now();
        if (dassl_main(static_cast<int>(argv.size()), argv.data(), start, stop_time, step, steps, tolerance) != 0)
            state.SkipWithError("the run failed");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        total += seconds;
        outside += seconds - dassl_statistics.seconds_in_integrator;
        rows = actualPoints;
        deInitializeDataStruc(globalData, DF_ALL);
        delete globalData;
        globalData = nullptr;
    }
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
