// The rows a run of the DAE loop stores, counted before it starts from the
// output grid and the rows the model declares for the instants of its
// samplings, against the rows real runs store: every accepted run stores
// the counted rows or fewer, and nearly as many; a run whose count the
// result table cannot hold is refused at once, and would have failed.
//
// Each case is the shipped example with -set words. The real rows are the
// #IntervalSize of the result file the program writes; the count is the one
// the same run counts in this process (dassl_counted_rows).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Quenmar.h"
#include "e2e_support.h"
#include "engine.h"
#include "solver_dasrt.h"

namespace {

using e2e::Outcome;

const std::string example = std::string(EXAMPLES_DIR) + "/Quenmar_init.txt";

// The rows of a result file, from its header; -1 when there is none.
long rows_in(const std::filesystem::path& result)
{
    std::ifstream in(result);
    std::string line;
    const std::string key = "#IntervalSize=";
    for (int i = 0; i < 3 && std::getline(in, line); ++i)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// The rows the result table can hold: its positions, counted in doubles,
// are an int; a row holds the time and the stored variables.
std::int64_t table_rows(int stored_variables) { return INT_MAX / (1 + stored_variables); }

// A command line after the init file: -set words, and -output when given.
struct Words {
    Words(std::vector<std::string> sets_given, std::string output_given = "")
        : sets(std::move(sets_given)), output(std::move(output_given))
    {
    }

    std::vector<std::string> sets;
    std::string output;

    std::vector<std::string> after(std::vector<std::string> words) const
    {
        for (const std::string& s : sets) {
            words.push_back("-set");
            words.push_back(s);
        }
        if (!output.empty()) {
            words.push_back("-output");
            words.push_back(output);
        }
        return words;
    }
};

class RowBound : public e2e::Workspace {
protected:
    struct Counted {
        int status;
        std::string out, err;
        double counted;
        long rows;
    };

    // The run of the program, its result in res.plt.
    Outcome program(const Words& w) const { return quenmar(w.after({"-f", example, "-r", "res.plt"})); }

    // The same run in this process, with the table held to `capacity` rows
    // when that is not negative; its result in library.plt.
    Counted in_process(const Words& w, std::int64_t capacity = -1) const
    {
        std::vector<std::string> words = w.after({"Quenmar", "-f", example, "-r", path("library.plt").string()});
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        RunRequest request;
        ParseOutcome parsed;
        {
            const ConsoleCapture console;
            parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), quenmar_model, request,
                                        "Quenmar test");
        }
        EXPECT_TRUE(parsed.run);
        std::filesystem::remove(path("library.plt"));
        PlotFileSink sink(request.result_file);
        sink.rows_before_growth_fails_for_tests = capacity;
        const RunReport report = run_quietly(request, quenmar_model, sink);
        return {report.status, report.out, report.err, dassl_counted_rows, rows_in(path("library.plt"))};
    }
};

// Sources alone: the other one's period -1, a sampling that never fires.
const std::string no_trapezoid = "trapezoid.period=-1";
const std::string no_pulse = "pulse.period=-1";
// A trapezoid of period 1e-3 whose phase ends (0.15, 0.35 and 0.6 of it)
// lie apart from the middle of the interval, also with any phase left out.
const std::vector<std::string> trapezoid = {no_pulse, "trapezoid.period=0.001", "trapezoid.rising=0.00015",
                                            "trapezoid.width=0.0002", "trapezoid.falling=0.00025"};

std::vector<std::string> with(std::vector<std::string> sets, const std::vector<std::string>& more)
{
    sets.insert(sets.end(), more.begin(), more.end());
    return sets;
}

// Every regime of the two sources, from 0 to 2 s on the example's grid of
// 0.01 unless a case sets other times (a step of at most 0.001 stores a
// row after every stop of the integrator as well), each run some thousands
// of instants.
struct Accepted {
    const char* what;
    Words words;
    // How far above the real rows the count may lie.
    double within = 1.10;
};

const std::vector<Accepted>& accepted()
{
    // Where a period ends on the middle of the interval, the root of the end
    // and the Sample root there are found as one or, a tiny step apart, as
    // two, as rounding decides: the count takes two.
    constexpr double middle = 1.25;
    // A pulse of period 5e-4 and width 30 alone; both sources of period
    // 1e-3 from 0, the trapezoid running for ever.
    const std::vector<std::string> pulse = {no_trapezoid, "pulse.period=0.0005", "pulse.width=30"};
    const std::vector<std::string> both =
        with(trapezoid, {"pulse.period=0.001", "pulse.width=30", "trapezoid.nperiod=-1", "trapezoid.startTime=0"});
    const std::vector<std::string> endless = with(trapezoid, {"trapezoid.nperiod=-1"});
    static const std::vector<Accepted> all = {
        {"pulse of width 0", {with(pulse, {"pulse.width=0"})}},
        {"pulse of width 30", {pulse}},
        {"pulse of width 99.99", {with(pulse, {"pulse.width=99.99"})}},
        {"pulse of width 100", {with(pulse, {"pulse.width=100"})}},
        {"pulse of width 150", {with(pulse, {"pulse.width=150"})}},
        {"pulse of width 50, its end on the middle", {with(pulse, {"pulse.width=50"})}, middle},
        {"pulse starting before the run", {with(pulse, {"pulse.startTime=-3.3"})}},
        {"pulse starting after the run", {with(pulse, {"pulse.startTime=1.2"})}},
        {"pulse on a fine grid", {with(pulse, {"step=0.0007"})}},
        {"pulse, a run starting at 2", {with(pulse, {"start=2", "stop=4"})}},
        {"pulse, pulse.y stored alone", {pulse, "pulse.y"}},
        {"trapezoid of 0 periods", {with(trapezoid, {"trapezoid.period=0.00025", "trapezoid.nperiod=0"})}},
        {"trapezoid of 3 periods", {with(trapezoid, {"trapezoid.period=0.00025", "trapezoid.nperiod=3"})}},
        {"trapezoid for ever", {endless}},
        {"trapezoid of 700 periods", {with(trapezoid, {"trapezoid.nperiod=700"})}},
        {"trapezoid of 4000 periods from before the run",
         {with(trapezoid, {"trapezoid.nperiod=4000", "trapezoid.startTime=-1", "start=2", "stop=7"})}},
        {"trapezoid for ever, starting late", {with(endless, {"trapezoid.startTime=1"})}},
        {"trapezoid without rising", {with(endless, {"trapezoid.rising=0"})}},
        {"trapezoid without top", {with(endless, {"trapezoid.width=0"})}},
        {"trapezoid without falling", {with(endless, {"trapezoid.falling=0"})}},
        {"trapezoid of phases of no duration",
         {with(endless, {"trapezoid.rising=0", "trapezoid.width=0", "trapezoid.falling=0"})}},
        {"trapezoid falling beyond its period", {with(endless, {"trapezoid.falling=0.0009"})}},
        {"trapezoid ending a phase on the middle", {with(endless, {"trapezoid.width=0.00035"})}, middle},
        {"trapezoid on a fine grid", {with(endless, {"step=0.0007"})}},
        {"both, instants together", {both}},
        {"both together on a fine grid", {with(both, {"step=0.0007"})}},
        {"both together from a period later", {with(both, {"trapezoid.startTime=0.001"})}},
        {"both, the trapezoid's instants every other one of the pulse", {with(both, {"trapezoid.period=0.002"})}},
        {"both, instants apart", {with(both, {"trapezoid.startTime=0.00037"})}},
        {"both, periods 1e-3 and 1.7e-3", {with(both, {"trapezoid.period=0.0017"})}},
        {"the example over 500 s", {{"stop=500"}}},
        {"the output grid alone, fine", {{no_trapezoid, no_pulse, "step=0.0001"}}},
    };
    return all;
}

// Every accepted run stores the counted rows or fewer, and the count lies
// within the case's share above them, far from the table's bound.
TEST_F(RowBound, AcceptedRunsStoreAtMostTheCountedRowsAndNearlyAsMany)
{
    for (const Accepted& c : accepted()) {
        SCOPED_TRACE(c.what);
        const Words words = {with({"stop=2"}, c.words.sets), c.words.output};
        const Outcome ran = program(words);
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        const long rows = rows_in(path("res.plt"));
        ASSERT_GT(rows, 10000);

        const Counted counted = in_process(words);
        EXPECT_EQ(counted.status, 0);
        EXPECT_EQ(counted.rows, rows);
        EXPECT_GE(counted.counted, static_cast<double>(rows));
        EXPECT_LE(counted.counted, c.within * static_cast<double>(rows)) << counted.counted << " for " << rows;
    }
}

// The same regimes near a table of a few tens of thousands of rows (the
// table held to them, as if memory ran out there): held to the count the
// run fits, held to a tenth below it the run fails with "Too many points"
// on the rows so far. So a table the count exceeds by more than a tenth
// could never have held the run.
TEST_F(RowBound, AroundTheCountTheTableHoldsTheRunOrItFails)
{
    // Grids planned large enough to hold the whole count, as a held table
    // does not grow beyond what the run planned.
    const Words cases[] = {
        {{"stop=100", "step=0.002", "pulse.period=0.2", "pulse.width=30", "trapezoid.period=0.7",
          "trapezoid.nperiod=-1"}},
        {{"stop=10", "step=0.0002", "pulse.period=0.02", "pulse.width=30", no_trapezoid}},
        {{"stop=100", "step=0.002", "pulse.period=-1", "trapezoid.period=0.05", "trapezoid.nperiod=0"}},
    };
    for (const Words& w : cases) {
        SCOPED_TRACE(w.sets.front() + " " + w.sets[2]);
        const Counted free = in_process(w);
        ASSERT_EQ(free.status, 0);
        const auto count = static_cast<std::int64_t>(free.counted);

        const Counted held = in_process(w, count);
        EXPECT_EQ(held.status, 0) << held.out;
        EXPECT_EQ(held.rows, free.rows);
        EXPECT_EQ(held.out.find("Too many points"), std::string::npos);

        const auto below = static_cast<std::int64_t>(std::floor(free.counted / 1.1));
        const Counted failed = in_process(w, below);
        EXPECT_EQ(failed.status, 1);
        EXPECT_NE(failed.out.find("Too many points: " + std::to_string(below) + " max points: "), std::string::npos)
            << failed.out;
        EXPECT_EQ(failed.rows, below);
    }
}

// Runs whose count the table cannot hold: refused before the first step
// with one line naming the sampling and its instants, status 1, the old
// result kept. The count exceeds the table, and a stretch of the same run
// at its end, scaled to the whole span, stores more rows than the table
// holds: the run would have ended with "Too many points".
TEST_F(RowBound, RunsTheTableCannotHoldAreRefusedAndWouldHaveFailed)
{
    struct Refused {
        const char* what;
        Words words;
        std::string parameter;
        double stop, period, source_start;
        int stored_variables;
    };
    const Refused cases[] = {
        {"the example's pulse of period 1e-7", {{"pulse.period=1e-7"}}, "pulse.period", 5, 1e-7, 0, 9},
        {"a pulse of width 30 and period 2e-7", {{"pulse.period=2e-7", "pulse.width=30", no_trapezoid}},
         "pulse.period", 5, 2e-7, 0, 9},
        {"a trapezoid for ever of period 1e-7",
         {with(trapezoid, {"trapezoid.period=1e-7", "trapezoid.rising=2e-8", "trapezoid.width=2e-8",
                           "trapezoid.falling=3e-8", "trapezoid.nperiod=-1", "stop=3"})},
         "trapezoid.period", 3, 1e-7, 0.5, 9},
        {"a trapezoid that never runs, period 1e-8", {{"trapezoid.period=1e-8", "trapezoid.nperiod=0", "stop=3",
                                                      no_pulse}},
         "trapezoid.period", 3, 1e-8, 0.5, 9},
        {"pulse.y stored alone, period 2e-8", {{"pulse.period=2e-8", "pulse.width=30", no_trapezoid}, "pulse.y"},
         "pulse.period", 5, 2e-8, 0, 1},
    };
    time_limit = 60;
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t table = table_rows(c.stored_variables);
        std::ofstream(path("res.plt")) << "old result\n";
        const Outcome ran = program(c.words);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(e2e::read_file(path("res.plt")), "old result\n");
        const std::string opening = "Error, " + c.parameter + " = ";
        const std::string closing = " sampling events from the start to the stop time, more than the result can "
                                    "hold (" + std::to_string(table) + " rows); simulation not started.\n";
        ASSERT_EQ(ran.err.rfind(opening, 0), 0u) << ran.err;
        ASSERT_GE(ran.err.size(), closing.size());
        EXPECT_EQ(ran.err.substr(ran.err.size() - closing.size()), closing);
        // The events named: the instants from the start to the stop.
        const std::size_t gives = ran.err.find(" gives ");
        ASSERT_NE(gives, std::string::npos);
        const double events = std::strtod(ran.err.c_str() + gives + 7, nullptr);
        EXPECT_NEAR(events, (c.stop - c.source_start) / c.period, 1e-5 * events);

        const Counted counted = in_process(c.words);
        EXPECT_EQ(counted.status, 1);
        EXPECT_GT(counted.counted, static_cast<double>(table));

        // The last 20 000 instants of the run on the grid of the whole run
        // (a step above 0.001), their rows scaled to the whole span.
        const double stretch = 20000 * c.period;
        Words last = c.words;
        last.sets.push_back("start=" + std::to_string(c.stop - stretch));
        last.sets.push_back("step=0.002");
        const Outcome part = program(last);
        ASSERT_EQ(part.status, 0) << part.err;
        const double rows = static_cast<double>(rows_in(path("res.plt")));
        EXPECT_GT(rows * (c.stop - c.source_start) / stretch, static_cast<double>(table)) << rows;
    }
}

}  // namespace
