// Replays every input in tests/fixtures/fuzz/ through the init-file reader as
// the fuzzer drives it: what the fuzzer once found (copied there by
// scripts/fuzz.sh) and inputs made by hand at the reader's edges. Each must
// come back with 0 or -1, a refusal with its reason on standard error, a
// success silently and with settings a run can start from. Files named
// accept-* must be read, refuse-* refused. Each is also read value by value
// with every form of read_commented_value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Quenmar.h"
#include "model_interface.h"
#include "simulation_input.h"
#include "../fuzz/read_every_kind.h"
#include "dassl_helpers.h"

namespace {

std::vector<std::filesystem::path> fixtures()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(FIXTURE_DIR) / "fuzz"))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string contents(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(FuzzRegression, EveryFixtureIsReadOrRefusedWithItsReason)
{
    runModel = &quenmar_model;
    sim_DATA* data = initializeDataStruc(DF_ALL);
    ASSERT_NE(data, nullptr);
    setLocalData(data);
    sim_verbose = 0;

    const std::vector<std::filesystem::path> files = fixtures();
    ASSERT_FALSE(files.empty()) << "no inputs in " << FIXTURE_DIR << "/fuzz";
    for (const std::filesystem::path& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const Reading r = read_init_text(data, contents(file), "fixture.txt");
        ASSERT_TRUE(r.status == 0 || r.status == -1) << "status " << r.status;
        EXPECT_EQ(r.out, "");
        if (r.status == -1) {
            EXPECT_TRUE(starts_with(r.err, "Error")) << r.err;
            EXPECT_EQ(r.err.back(), '\n');
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(std::isfinite(r.start) && std::isfinite(r.stop) && std::isfinite(r.step));
            EXPECT_NE(r.step, 0.0);
        }
        if (starts_with(name, "accept-")) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else if (starts_with(name, "refuse-")) {
            EXPECT_EQ(r.status, -1);
        }
    }
    deInitializeDataStruc(data, DF_ALL);
}

// The hand-made inputs that are read must give the example's values: a
// comment, a carriage return or a NUL after the value changes nothing.
TEST(FuzzRegression, AcceptedFixturesHoldTheExampleValues)
{
    runModel = &quenmar_model;
    sim_DATA* data = initializeDataStruc(DF_ALL);
    ASSERT_NE(data, nullptr);
    setLocalData(data);
    sim_verbose = 0;

    for (const std::filesystem::path& file : fixtures()) {
        const std::string name = file.filename().string();
        if (!starts_with(name, "accept-")) continue;
        SCOPED_TRACE(name);
        std::fill(data->parameters, data->parameters + data->parameterCount, -7.0);

        const Reading r = read_init_text(data, contents(file), "fixture.txt");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.start, 0.0);
        EXPECT_EQ(r.stop, 5.0);
        EXPECT_EQ(r.step, 0.01);
        EXPECT_EQ(r.outputSteps, 500);
        EXPECT_EQ(r.method, name == "accept-lone-quote-method.txt" ? "" : "euler");
        EXPECT_EQ(data->parameters[0], 1.0);   // pulse.amplitude, line 19
        EXPECT_EQ(data->parameters[1], 50.0);  // pulse.width
        EXPECT_EQ(data->parameters[15], 0.8);  // trapezoid.T_falling, the last line
    }
    deInitializeDataStruc(data, DF_ALL);
}

// Every kind of value in turn until the stream gives out: a string keeps at
// most the 159 characters of its line, and a string variable is a fresh copy.
TEST(FuzzRegression, EveryFixtureReadsValueByValue)
{
    for (const std::filesystem::path& file : fixtures()) {
        SCOPED_TRACE(file.filename().string());
        std::istringstream in(contents(file));
        read_values_of_every_kind(in, [](const char* what) { ADD_FAILURE() << what; });
    }
}

}  // namespace
