// The init file's layout against the reader: every line the layout names is
// changed in the shipped example on its own, and the new value must arrive
// where the name says (a run setting, a start value of the record, or a size
// that the reader then reports by its name). The layout executable prints
// the same lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model_interface.h"
#include "simulation_input.h"
#include "dassl_helpers.h"

namespace {

std::vector<std::string> example_lines()
{
    std::ifstream in(EXAMPLES_DIR "/Quenmar_init.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line with its value (the text before the first blank) replaced.
std::string with_value(const std::string& line, const std::string& value)
{
    const std::size_t blank = line.find(' ');
    return value + (blank == std::string::npos ? std::string() : line.substr(blank));
}

// The record's element of a start value, by the name of its table entry.
double* start_value_named(sim_DATA* data, const std::string& name)
{
    const struct {
        const char* const* names;
        double* values;
        long_int count;
    } tables[] = {{data->stateNames, data->states, data->stateCount},
                  {data->derivativeNames, data->statesDerivatives, data->stateCount},
                  {data->algebraicNames, data->algebraics, data->algebraicCount},
                  {data->parameterNames, data->parameters, data->parameterCount}};
    for (const auto& table : tables)
        for (long_int i = 0; i < table.count; ++i)
            if (name == table.names[i]) return &table.values[i];
    return nullptr;
}

class InitLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = initializeDataStruc(DF_ALL);
        ASSERT_NE(data, nullptr);
        globalData = data;
        sim_verbose = 0;
    }
    void TearDown() override
    {
        deInitializeDataStruc(data, DF_ALL);
        delete data;
        globalData = nullptr;
    }

    int read(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        std::istringstream in(text);
        ::testing::internal::CaptureStderr();
        const int status = read_input_stream(in, "init.txt", data, start, stop, step, outputSteps, method);
        errors = ::testing::internal::GetCapturedStderr();
        return status;
    }

    sim_DATA* data = nullptr;
    double start = 0, stop = 0, step = 0;
    long_int outputSteps = 0;
    std::string method;
    std::string errors;
};

TEST_F(InitLayout, CoversEveryLineOfTheExampleOnceInOrder)
{
    const std::vector<InitFileLine> layout = init_file_layout(data);
    ASSERT_EQ(layout.size(), example_lines().size());
    for (std::size_t i = 0; i < layout.size(); ++i) {
        EXPECT_EQ(layout[i].number, static_cast<long_int>(i + 1));
        EXPECT_FALSE(layout[i].name.empty()) << "line " << i + 1;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(layout[i].name, layout[j].name) << "line " << i + 1;
    }
}

TEST_F(InitLayout, EachNamedLineReachesWhatItsNameSays)
{
    const std::vector<std::string> example = example_lines();
    for (const InitFileLine& line : init_file_layout(data)) {
        SCOPED_TRACE("line " + std::to_string(line.number) + " " + line.name);
        std::vector<std::string> lines = example;
        std::string& changed = lines[static_cast<std::size_t>(line.number - 1)];

        if (line.kind == InitLineKind::integer) {
            // A size the model does not have: the reader names it and refuses.
            changed = with_value(changed, "42");
            EXPECT_EQ(read(lines), -1);
            EXPECT_NE(errors.find(line.name + " in initfile: 42 "), std::string::npos) << errors;
            continue;
        }
        if (line.kind == InitLineKind::string) {
            ASSERT_EQ(line.name, "method");
            changed = with_value(changed, "\"line4\"");
            ASSERT_EQ(read(lines), 0) << errors;
            EXPECT_EQ(method, "line4");
            continue;
        }

        // A real line gets a value no other line of the example holds; the
        // stop time must stay after the start for the settings check.
        const double value = 1000.25 + static_cast<double>(line.number);
        changed = with_value(changed, std::to_string(value));
        ASSERT_EQ(read(lines), 0) << errors;
        if (line.name == "start" || line.name == "stop" || line.name == "step") {
            const double expected_start = line.name == "start" ? value : 0.0;
            const double expected_stop = line.name == "stop" ? value : 5.0;
            const double expected_step = line.name == "step" ? value : 0.01;
            EXPECT_EQ(start, expected_start);
            EXPECT_EQ(stop, expected_stop);
            EXPECT_EQ(step, expected_step);
            continue;
        }
        const double* target = start_value_named(data, line.name);
        ASSERT_NE(target, nullptr) << "no start value of this name in the record";
        EXPECT_EQ(*target, value);
        // No other start value took it.
        int holders = 0;
        for (const InitFileLine& other : init_file_layout(data))
            if (const double* place = start_value_named(data, other.name)) holders += *place == value;
        EXPECT_EQ(holders, 1);
    }
}

TEST(InitLayoutProgram, PrintsNumberKindAndNameOfEachLine)
{
    sim_DATA* data = initializeDataStruc(DF_ALL);
    ASSERT_NE(data, nullptr);
    std::string expected;
    for (const InitFileLine& line : init_file_layout(data))
        expected += std::to_string(line.number) + " " + kind_name(line.kind) + " " + line.name + "\n";
    deInitializeDataStruc(data, DF_ALL);
    delete data;

    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(LAYOUT_BINARY, "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string printed;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) printed.append(buffer, n);
    EXPECT_EQ(pclose(pipe.release()), 0);
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(printed.substr(0, 14), "1 real start\n2");
    EXPECT_NE(printed.find("\n21 real pulse.period\n"), std::string::npos);
}

}  // namespace
