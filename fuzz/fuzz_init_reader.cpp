// libFuzzer entry for the init-file reader: every input is read as an init
// file into the model record, once quietly and once verbosely, with the
// reader's console output captured. Besides the sanitizers' findings, an
// input fails when the reader
//   - returns anything but 0 (read) or -1 (refused),
//   - refuses without saying why on standard error, or complains on success,
//   - accepts run settings that cannot start a run (not finite, zero step),
//   - decides differently or reads different settings when verbose.
// The same input is then read value by value with each form of
// read_commented_value in turn (the string-variable form is not reached
// through this model's init files), where a string must never hold more
// than the 159 characters a line keeps. Last, an input the reader accepts is
// run as a library caller runs it (the run request parsed from the text, the
// run into columns in memory), when its span and samplings keep the run
// short: the run must end with a status the program knows, a message when
// it failed, and columns of one length.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "Quenmar.h"
#include "dassl_helpers.h"
#include "engine.h"
#include "model_interface.h"
#include "read_every_kind.h"
#include "simulation_input.h"

namespace {

sim_DATA* record()
{
    static sim_DATA* data = [] {
        runModel = &quenmar_model;
        sim_DATA* created = initializeDataStruc(DF_ALL);
        if (!created) {
            std::fprintf(stderr, "fuzz_init_reader: the model record cannot be created\n");
            std::abort();
        }
        return created;
    }();
    // A library run in between made and released records of its own.
    globalData = data;
    setLocalData(data);
    return data;
}

// Reads the text as an init file, verbosely or not.
Reading read_once(const std::string& text, int verbose)
{
    sim_verbose = verbose;
    const Reading r = read_init_text(record(), text, "fuzz.txt");
    sim_verbose = 0;
    return r;
}

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "fuzz_init_reader: %s\n", what);
    std::abort();
}

// Reads the text value by value with every form of the reader, and checks
// that a string variable without storage is reported.
void read_text_value_by_value(const std::string& text)
{
    std::istringstream in(text);
    std::ostringstream err;
    std::streambuf* const real_err = std::cerr.rdbuf(err.rdbuf());
    read_values_of_every_kind(in, [](const char* what) { fault(what); });
    char** no_target = nullptr;
    read_commented_value(in, no_target);
    std::cerr.rdbuf(real_err);
    if (err.str() != "error read_commented_value, no data allocated for storing string\n")
        fault("a string variable without storage is not reported");
}

[[noreturn]] void fault(const char* what, const Reading& r)
{
    std::fprintf(stderr, "fuzz_init_reader: %s (status %d)\nstandard error was:\n%s\n", what, r.status,
                 r.err.c_str());
    std::abort();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The value of the parameter of that name in a parsed run.
double parameter(const RunRequest& settings, const char* name)
{
    const sim_DATA* d = record();
    for (long_int j = 0; j < d->parameterCount; ++j)
        if (std::strcmp(d->parameterNames[j], name) == 0) return settings.parameters[static_cast<std::size_t>(j)];
    fault("the model has no such parameter");
}

// Whether a run of these settings stays short: a span of at most 1, at most
// 2000 output steps, and samplings that fire at most 1000 times in it.
bool short_run(const RunRequest& settings)
{
    const double span = std::fabs(settings.stop - settings.start);
    if (!(span <= 1) || !(span / std::fabs(settings.step) <= 2000)) return false;
    for (const char* period : {"pulse.period", "trapezoid.period"}) {
        const double interval = parameter(settings, period);
        if (interval > 0 && !(interval >= span / 1000)) return false;
    }
    return true;
}

// Parses the text as the run's init file and runs it into columns.
void run_as_library_call(const std::string& text)
{
    std::string program = "Quenmar";
    char* argv[] = {program.data(), nullptr};
    const InitText init{"fuzz.txt", text};
    RunRequest settings;
    ParseOutcome parsed;
    {
        const ConsoleCapture console;
        parsed = parse_command_line(1, argv, quenmar_model, settings, "", &init);
    }
    // The reader alone accepted the text; so does the whole parse.
    if (!parsed.run) fault("the parse refused what the reader accepted");
    if (!short_run(settings)) return;
    ColumnSink columns;
    const RunReport report = run_quietly(settings, quenmar_model, columns);
    if (report.status != 0 && report.status != 1 && report.status != -1)
        fault(("a run ended with status " + std::to_string(report.status)).c_str());
    if (report.status != 0 && report.message.empty()) fault("a run failed without a message");
    for (const std::vector<double>& column : columns.values())
        if (column.size() != static_cast<std::size_t>(columns.rows())) fault("columns of different lengths");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    const Reading quiet = read_once(text, 0);
    const Reading verbose = read_once(text, 1);

    for (const Reading* r : {&quiet, &verbose}) {
        if (r->status != 0 && r->status != -1) fault("status is neither 0 nor -1", *r);
        if (r->status == -1 && (r->err.empty() || r->err.back() != '\n'))
            fault("refused without a complete message on standard error", *r);
        if (r->status == 0 && !r->err.empty()) fault("accepted with a message on standard error", *r);
        if (r->status == 0 && !(std::isfinite(r->start) && std::isfinite(r->stop) && std::isfinite(r->step) &&
                                r->step != 0))
            fault("accepted run settings that cannot start a run", *r);
    }
    if (!quiet.out.empty()) fault("printed on standard output while not verbose", quiet);
    if (quiet.status != verbose.status || quiet.err != verbose.err || !same_bits(quiet.start, verbose.start) ||
        !same_bits(quiet.stop, verbose.stop) || !same_bits(quiet.step, verbose.step) ||
        quiet.outputSteps != verbose.outputSteps || quiet.method != verbose.method)
        fault("verbose reading differs from the quiet one", verbose);
    read_text_value_by_value(text);
    if (quiet.status == 0) run_as_library_call(text);
    return 0;
}
