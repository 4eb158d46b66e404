// Helpers of the whole-run benchmarks: the shipped example with another stop
// time, a run of the program inside the benchmark process, and a run of the
// built program as a process of its own, timed or with its peak memory.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Quenmar.h"
#include "dassl_helpers.h"
#include "engine.h"
#include "model_interface.h"
#include "solver_dasrt.h"

extern char** environ;

namespace bench {

inline std::string temp_path(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("quenmar_bench_" + std::to_string(getpid()) + "_" + name))
        .string();
}

// The shipped example with the given stop time and the method dassl.
inline std::string example_with_stop(double stop)
{
    const std::string path = temp_path(std::to_string(stop) + ".txt");
    std::ifstream example(std::string(EXAMPLES_DIR) + "/Quenmar_init.txt");
    std::ofstream out(path);
    std::string line;
    for (int n = 1; std::getline(example, line); ++n) {
        if (n == 2) out << stop << "  stop time\n";
        else if (n == 4) out << "\"dassl\"  method\n";
        else out << line << "\n";
    }
    return path;
}

inline std::string shipped_example() { return std::string(EXAMPLES_DIR) + "/Quenmar_init.txt"; }

// The settings and start values of an init file, read as the program reads
// them; false when it is refused.
inline bool read_settings(const std::string& init, RunRequest& settings)
{
    std::vector<std::string> words = {"Quenmar", "-f", init};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), quenmar_model, settings, "").run;
}

// A fresh record of the model in globalData, filled from an init file as a
// run fills it (released by release_record).
inline bool read_into_record(const std::string& init)
{
    RunRequest settings;
    if (!read_settings(init, settings)) return false;
    runModel = &quenmar_model;
    globalData = quenmar_model.initializeDataStruc(DF_ALL);
    quenmar_model.setLocalData(globalData);
    fill_record(settings, globalData);
    return true;
}

inline void release_record()
{
    quenmar_model.deInitializeDataStruc(globalData, DF_ALL);
    delete globalData;
    globalData = nullptr;
}

// One run of the model inside this process, as the program runs it, through
// the given table of the model's entry points; the rows stored, or -1 when
// the run failed.
inline long run_in_process(const std::string& init, const std::string& result,
                           const ModelTable& model = quenmar_model)
{
    RunRequest settings;
    if (!read_settings(init, settings)) return -1;
    settings.method = "dassl";
    PlotFileSink sink(result);
    return run(settings, model, sink) == 0 ? static_cast<long>(sink.rows()) : -1;
}

// Runs a program with its console output thrown away; the exit status, or
// -1 if it could not be started or did not exit normally.
inline int spawn(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The peak resident memory of a run of a program in KiB, or -1. It is taken
// through /usr/bin/time: a child started from this (large) process would
// report this process's peak as its own.
inline long peak_memory_kib(std::vector<std::string> words)
{
    const char* time_program = "/usr/bin/time";
    if (access(time_program, X_OK) != 0) return -1;
    const std::string report = temp_path("peak.txt");
    words.insert(words.begin(), {time_program, "-f", "%M", "-o", report});
    long kib = -1;
    if (spawn(words) >= 0) {
        std::ifstream in(report);
        if (!(in >> kib)) kib = -1;
    }
    std::filesystem::remove(report);
    return kib;
}

}  // namespace bench
