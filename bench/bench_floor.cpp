// How far a run is from its arithmetic floor. floor_recorder records one run
// of the DASSL loop: every call of the model's residual and root-function
// routines, with the state it was made on. The floor is the time of exactly
// those calls replayed alone, here, plus the start of a trivial process
// (/bin/true); it is set against the run of the built program as a process
// of its own, for the shipped example and for a span of 500 (the example
// with stop time 500, as bench_run's long run). Beside them: the start of
// the program itself (the help request, which ends at once) and the peak
// memory of both runs. A summary with the ratios follows the table; it takes
// the median of the repetitions.
//
//   bench_floor [BENCHMARK OPTIONS]     the table and the summary
//   bench_floor --replay-once=STOP      records the example (STOP 0) or the
//                                       example with that stop time, checks
//                                       the replay, then replays it once in
//                                       replay_once; bench/bench_instructions.py
//                                       counts that call's instructions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "floor_recording.h"

namespace {
using namespace floor_recording;

// ---------------------------------------------------------------------------
// The recording and its replay

// Runs floor_recorder on the init file and reads what it writes.
std::unique_ptr<Recording> record_run(const std::string& init)
{
    int ends[2];
    if (pipe(ends) != 0) return nullptr;
    const std::string result = bench::temp_path("floor_res.plt");
    const std::vector<std::string> words = {FLOOR_RECORDER, init, result};
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    auto r = std::make_unique<Recording>();
    std::FILE* in = fdopen(ends[0], "rb");
    const bool complete = !failed && in && read(in, *r);
    if (in) std::fclose(in);
    else close(ends[0]);
    int status = 1;
    if (!failed) waitpid(pid, &status, 0);
    std::filesystem::remove(result);
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
    return r;
}

// The record and event data for the replay, filled from the same init file.
bool prepare_record(const std::string& init, const Recording& r)
{
    if (!bench::read_into_record(init) || initializeEventData() != 0) return false;
    return globalData->stateCount == r.states && static_cast<std::int64_t>(Slots::of_record().size()) == r.slots;
}

void release_record()
{
    deinitializeEventData();
    bench::release_record();
}

// The recorded calls, each on the state it was made on. With check set, the
// outputs are hashed as the recorder hashed them.
template <bool check>
std::uint64_t replay(const Recording& r, const Slots& slots)
{
    sim_DATA* d = globalData;
    const long_int n = d->stateCount;
    std::vector<double> y(n), yprime(n), delta(n), gout(d->zeroCrossingCount);
    long_int ipar = 0, ires = 0;
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t k = 0; k < r.initial.size(); ++k) slots.set(k, r.initial[k]);

    const double* argument = r.arguments.data();
    const Change* change = r.changes.data();
    const Change* const last_change = change + r.changes.size();
    const std::size_t calls = r.kinds.size();
    for (std::size_t call = 0; call < calls; ++call) {
        for (; change != last_change && change->call == call; ++change) slots.set(change->slot, change->value);
        double t = *argument++;
        std::copy(argument, argument + n, y.data());
        argument += n;
        if (r.kinds[call] == root_functions) {
            std::copy(argument, argument + n, d->statesDerivatives);
            argument += n;
            function_zeroCrossing(&d->stateCount, &t, y.data(), &d->zeroCrossingCount, gout.data(), d->algebraics,
                                  &ipar);
            if (check) fold(hash, gout.data(), sizeof(double) * gout.size());
            continue;
        }
        std::copy(argument, argument + n, yprime.data());
        argument += n;
        std::copy(argument, argument + n, d->statesDerivatives);
        argument += n;
        const bool with_ires = r.kinds[call] == residual;
        ires = 0;
        functionDAE_res(&t, y.data(), yprime.data(), delta.data(), with_ires ? &ires : nullptr, d->algebraics, &ipar);
        if (check) {
            fold(hash, delta.data(), sizeof(double) * n);
            if (with_ires) fold(hash, &ires, sizeof ires);
        }
    }
    benchmark::DoNotOptimize(delta.data());
    benchmark::DoNotOptimize(gout.data());
    return hash;
}

// One replay without the check, out of line so that an instruction counter
// can be told to count it alone (callgrind --toggle-collect=replay_once).
[[gnu::noinline]] std::uint64_t replay_once(const Recording& r, const Slots& slots)
{
    return replay<false>(r, slots);
}

// ---------------------------------------------------------------------------
// The measurements

struct Workload {
    const char* name;
    double stop;  // 0: the shipped example as it is
};
const Workload example{"example", 0.0};
const Workload span_500{"span_500", 500.0};

std::string init_of(const Workload& w)
{
    return w.stop == 0.0 ? bench::shipped_example() : bench::example_with_stop(w.stop);
}

void drop_init(const Workload& w, const std::string& init)
{
    if (w.stop != 0.0) std::filesystem::remove(init);
}

std::map<std::string, std::unique_ptr<Recording>> recordings;  // recorded once per workload
std::map<std::string, long> peak_kib;

void evaluations_alone(benchmark::State& state, const Workload& w)
{
    const std::string init = init_of(w);
    std::unique_ptr<Recording>& r = recordings[w.name];
    if (!r) r = record_run(init);
    if (!r || !prepare_record(init, *r)) {
        state.SkipWithError("the run could not be recorded");
    } else {
        const Slots slots = Slots::of_record();
        if (replay<true>(*r, slots) != r->outputs_hash) {
            state.SkipWithError("the replay does not give the outputs of the run");
        } else {
            for (auto _ : state) benchmark::DoNotOptimize(replay<false>(*r, slots));
        }
        state.counters["residuals"] = static_cast<double>(r->residuals);
        state.counters["root_functions"] = static_cast<double>(r->roots);
    }
    if (globalData) release_record();
    drop_init(w, init);
}

void run_as_process(benchmark::State& state, const Workload& w)
{
    const std::string init = init_of(w), result = bench::temp_path("res.plt");
    const std::vector<std::string> command = {QUENMAR_BINARY, "-f", init, "-r", result};
    for (auto _ : state) {
        if (bench::spawn(command) != 0) state.SkipWithError("the run failed");
    }
    if (!peak_kib.count(w.name)) peak_kib[w.name] = bench::peak_memory_kib(command);
    state.counters["peak_MiB"] = static_cast<double>(peak_kib[w.name]) / 1024.0;
    drop_init(w, init);
    std::filesystem::remove(result);
}

void start_of(benchmark::State& state, const std::vector<std::string>& command)
{
    for (auto _ : state) {
        if (bench::spawn(command) != 0) state.SkipWithError("the program failed");
    }
}

// ---------------------------------------------------------------------------
// The summary

// Keeps the time per iteration of every repetition while the table prints.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                seconds[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                              static_cast<double>(run.iterations));
        ConsoleReporter::ReportRuns(runs);
    }

    bool has(const std::string& name) const { return seconds.count(name) != 0; }

    // The median in milliseconds.
    double ms(const std::string& name) const
    {
        std::vector<double> v = seconds.at(name);
        std::sort(v.begin(), v.end());
        const std::size_t m = v.size() / 2;
        return 1e3 * (v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]));
    }

private:
    std::map<std::string, std::vector<double>> seconds;
};

void print_summary(const SummaryReporter& times)
{
    std::printf("\nSummary (wall time, median of the repetitions):\n");
    if (times.has("trivial_process"))
        std::printf("  start of a trivial process (/bin/true): %.3f ms\n", times.ms("trivial_process"));
    if (times.has("program_start")) std::printf("  start of the program (Quenmar -?): %.3f ms\n", times.ms("program_start"));
    for (const Workload* w : {&example, &span_500}) {
        const std::string alone = std::string("evaluations_alone/") + w->name;
        const std::string run = std::string("run_as_process/") + w->name;
        if (times.has(alone) && recordings[w->name]) {
            const Recording& r = *recordings[w->name];
            std::printf("  %s: %lld residual and %lld root-function evaluations (DDASRT's counters: %lld and %lld), "
                        "alone: %.3f ms\n",
                        w->name, static_cast<long long>(r.residuals), static_cast<long long>(r.roots),
                        static_cast<long long>(r.integrator_residuals), static_cast<long long>(r.integrator_roots),
                        times.ms(alone));
        }
        if (peak_kib.count(w->name) && peak_kib[w->name] >= 0)
            std::printf("  %s: peak memory of the run %ld KiB = %.2f MB\n", w->name, peak_kib[w->name],
                        static_cast<double>(peak_kib[w->name]) * 1024.0 / 1e6);
        if (!times.has(alone) || !times.has(run) || !times.has("trivial_process")) continue;
        const double floor = times.ms(alone) + times.ms("trivial_process");
        std::printf("  %s: floor %.3f ms (evaluations + trivial process start), run as a process %.3f ms, "
                    "ratio %.2f\n",
                    w->name, floor, times.ms(run), times.ms(run) / floor);
    }
}

}  // namespace

BENCHMARK_CAPTURE(start_of, trivial_process, std::vector<std::string>{"/bin/true"})
    ->Name("trivial_process")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK_CAPTURE(start_of, program_start, std::vector<std::string>{QUENMAR_BINARY, "-?"})
    ->Name("program_start")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK_CAPTURE(evaluations_alone, example, example)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK_CAPTURE(run_as_process, example, example)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK_CAPTURE(evaluations_alone, span_500, span_500)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);
BENCHMARK_CAPTURE(run_as_process, span_500, span_500)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

namespace {
// --replay-once=STOP: 0 when the recording replayed the run's outputs.
int replay_only(const char* stop_text)
{
    char* end = nullptr;
    const double stop = std::strtod(stop_text, &end);
    if (end == stop_text || *end != '\0' || !(stop >= 0.0)) {
        std::fprintf(stderr, "bench_floor: --replay-once needs a stop time (0 for the example as it is)\n");
        return 2;
    }
    const Workload w{"replay", stop};
    const std::string init = init_of(w);
    const std::unique_ptr<Recording> r = record_run(init);
    int status = 1;
    if (!r || !prepare_record(init, *r)) {
        std::fprintf(stderr, "bench_floor: the run could not be recorded\n");
    } else {
        const Slots slots = Slots::of_record();
        if (replay<true>(*r, slots) != r->outputs_hash) {
            std::fprintf(stderr, "bench_floor: the replay does not give the outputs of the run\n");
        } else {
            benchmark::DoNotOptimize(replay_once(*r, slots));
            std::printf("replayed %lld residual and %lld root-function evaluations\n",
                        static_cast<long long>(r->residuals), static_cast<long long>(r->roots));
            status = 0;
        }
    }
    if (globalData) release_record();
    drop_init(w, init);
    return status;
}
}  // namespace

int main(int argc, char** argv)
{
    constexpr const char* replay_option = "--replay-once=";
    if (argc == 2 && std::strncmp(argv[1], replay_option, std::strlen(replay_option)) == 0)
        return replay_only(argv[1] + std::strlen(replay_option));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter times;
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
    print_summary(times);
    return 0;
}
