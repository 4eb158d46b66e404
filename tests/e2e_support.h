// Running the built Quenmar on init files written by the test, and reading
// back what it printed and the result file it wrote.
#pragma once
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

struct Outcome {
    int status;  // exit status as the shell sees it (0..255)
    std::string out;
    std::string err;
};

inline std::string quoted(const std::string& word)
{
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch folder per test, removed afterwards.
class Workspace : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path() /
              (std::string("quenmar_") + info->test_suite_name() + "_" + info->name() + "_" +
               std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path path(const std::string& name) const { return dir / name; }

    // Runs the program in the workspace with the given arguments. A run that
    // has not ended after time_limit seconds is killed and seen with the
    // status stopped_by_time_limit, so that a hang fails a test instead of
    // stopping the suite.
    Outcome quenmar(const std::vector<std::string>& args) const
    {
        std::string command = "cd " + quoted(dir.string()) + " && timeout -k 2 " + std::to_string(time_limit) + " " +
                              quoted(QUENMAR_BINARY);
        for (const std::string& a : args) command += " " + quoted(a);
        command += " >" + quoted(path("stdout.txt").string()) + " 2>" + quoted(path("stderr.txt").string());
        const int raw = std::system(command.c_str());
        Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), read_file(path("stdout.txt")),
                read_file(path("stderr.txt"))};
        return run;
    }

    std::filesystem::path dir;
    int time_limit = 300;
    static constexpr int stopped_by_time_limit = 124;
};

// The 34 lines of an init file for the model, from named values; anything
// not given takes the value of the shipped example.
struct InitFile {
    double start = 0, stop = 5, step = 0.01;
    std::string method_line = "\"euler\"";
    int nx = 1, ny = 7, np = 16, npstr = 0, nystr = 0;
    std::map<std::string, std::string> values;

    std::string text() const
    {
        static const std::vector<std::pair<std::string, std::string>> defaults = {
            {"$dummy", "0"}, {"der($dummy)", "0"},
            {"pulse.y", "0"}, {"pulse.T0", "0"}, {"pulse.T_width", "0"}, {"trapezoid.y", "0"},
            {"trapezoid.T0", "0"}, {"trapezoid.counter", "0"}, {"trapezoid.counter2", "0"},
            {"pulse.amplitude", "1"}, {"pulse.width", "50"}, {"pulse.period", "1"}, {"pulse.offset", "0"},
            {"pulse.startTime", "0"}, {"trapezoid.amplitude", "2"}, {"trapezoid.rising", "0.2"},
            {"trapezoid.width", "0.4"}, {"trapezoid.falling", "0.2"}, {"trapezoid.period", "1.2"},
            {"trapezoid.nperiod", "3"}, {"trapezoid.offset", "0.5"}, {"trapezoid.startTime", "0.5"},
            {"trapezoid.T_rising", "0.2"}, {"trapezoid.T_width", "0.6"}, {"trapezoid.T_falling", "0.8"},
        };
        std::ostringstream s;
        s.precision(17);
        s << start << " start\n" << stop << " stop\n" << step << " step\n" << method_line << " method\n";
        s << nx << " nx\n" << ny << " ny\n" << np << " np\n" << npstr << " npstr\n" << nystr << " nystr\n";
        for (const auto& [name, value] : defaults) {
            const auto given = values.find(name);
            s << (given != values.end() ? given->second : value) << " " << name << "\n";
        }
        return s.str();
    }

    void write(const std::filesystem::path& path) const { std::ofstream(path) << text(); }
};

// The parameters of the two sources, with the example's values; into() puts
// them into an init file with every digit.
struct SourceParameters {
    double pulse_amplitude = 1, pulse_width = 50, pulse_period = 1, pulse_offset = 0, pulse_start = 0;
    double trap_amplitude = 2, trap_rising = 0.2, trap_width = 0.4, trap_falling = 0.2, trap_period = 1.2;
    double trap_nperiod = 3, trap_offset = 0.5, trap_start = 0.5;

    void into(InitFile& init) const
    {
        auto set = [&init](const char* name, double v) {
            std::ostringstream s;
            s.precision(17);
            s << v;
            init.values[name] = s.str();
        };
        set("pulse.amplitude", pulse_amplitude);
        set("pulse.width", pulse_width);
        set("pulse.period", pulse_period);
        set("pulse.offset", pulse_offset);
        set("pulse.startTime", pulse_start);
        set("trapezoid.amplitude", trap_amplitude);
        set("trapezoid.rising", trap_rising);
        set("trapezoid.width", trap_width);
        set("trapezoid.falling", trap_falling);
        set("trapezoid.period", trap_period);
        set("trapezoid.nperiod", trap_nperiod);
        set("trapezoid.offset", trap_offset);
        set("trapezoid.startTime", trap_start);
    }
};

// One data set of a result file: the name and its (time, value) pairs.
struct DataSet {
    std::string name;
    std::vector<std::pair<double, double>> points;
};

struct ResultFile {
    std::string header;
    std::vector<DataSet> sets;

    const DataSet* find(const std::string& name) const
    {
        for (const DataSet& s : sets)
            if (s.name == name) return &s;
        return nullptr;
    }
};

inline ResultFile parse_result(const std::string& text)
{
    ResultFile result;
    std::istringstream in(text);
    std::string line;
    bool in_header = true;
    while (std::getline(in, line)) {
        if (line.rfind("DataSet: ", 0) == 0) {
            in_header = false;
            result.sets.push_back({line.substr(9), {}});
        } else if (in_header) {
            result.header += line + "\n";
        } else if (!line.empty()) {
            const auto comma = line.find(", ");
            // strtod, not stod: subnormal values are values, not range errors.
            result.sets.back().points.emplace_back(std::strtod(line.substr(0, comma).c_str(), nullptr),
                                                   std::strtod(line.substr(comma + 2).c_str(), nullptr));
        }
    }
    return result;
}

// The columns of a result file that tell what the two sources did; a
// missing one is a failure.
struct Columns {
    std::vector<double> time, dummy, pulse_y, pulse_T0, trap_y, trap_T0, counter, counter2;
};

inline Columns columns(const ResultFile& r)
{
    Columns c;
    auto take = [&r](const char* name, std::vector<double>& into) {
        const DataSet* s = r.find(name);
        ASSERT_NE(s, nullptr) << name;
        for (const auto& point : s->points) into.push_back(point.second);
    };
    take("time", c.time);
    take("$dummy", c.dummy);
    take("pulse.y", c.pulse_y);
    take("pulse.T0", c.pulse_T0);
    take("trapezoid.y", c.trap_y);
    take("trapezoid.T0", c.trap_T0);
    take("trapezoid.counter", c.counter);
    take("trapezoid.counter2", c.counter2);
    return c;
}

}  // namespace e2e
