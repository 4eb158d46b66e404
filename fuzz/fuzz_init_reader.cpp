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
// than the 159 characters a line keeps.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "model_interface.h"
#include "simulation_input.h"
#include "simulation_runtime.h"
#include "read_every_kind.h"

namespace {

sim_DATA* record()
{
    static sim_DATA* data = [] {
        sim_DATA* created = initializeDataStruc(DF_ALL);
        if (!created) {
            std::fprintf(stderr, "fuzz_init_reader: the model record cannot be created\n");
            std::abort();
        }
        setLocalData(created);
        return created;
    }();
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
    return 0;
}
