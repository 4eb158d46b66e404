// Bad input end to end: the built program on init files and result paths a
// user may get wrong. Every case must end (a time guard turns a hang into a
// failure) with one of the documented exit statuses (0, 1, or -1 seen as 255)
// and the message the case expects; refusals write no result file.
#include <cstdint>
#include <utility>

#include "e2e_support.h"

using namespace e2e;

namespace {

// ---------------------------------------------------------------------------
// Init files and running the program

constexpr int guard_seconds = 30;
constexpr int stopped_by_guard = 124;

// The lines of the shipped example, each with its newline.
std::vector<std::string> example_lines()
{
    std::istringstream in(read_file(EXAMPLE_INIT_FILE));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

// The example with the given lines (1-based) replaced, and method line 4
// naming the method unless the method is empty.
std::string example_with(const std::string& method, const std::vector<std::pair<int, std::string>>& replaced)
{
    std::vector<std::string> lines = example_lines();
    if (!method.empty()) lines[3] = "\"" + method + "\"   method\n";
    for (const auto& [at, text] : replaced) lines[static_cast<std::size_t>(at - 1)] = text + "\n";
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

// Reproducible junk bytes; without newlines when asked.
std::string junk(std::uint32_t seed, std::size_t size, bool newlines)
{
    std::string bytes;
    while (bytes.size() < size) {
        seed = seed * 1664525u + 1013904223u;
        const char c = static_cast<char>(seed >> 24);
        if (newlines || c != '\n') bytes.push_back(c);
    }
    return bytes;
}

// How an expected console text is compared.
struct Text {
    enum Kind { anything, exactly, containing, beginning } kind = anything;
    std::string text;

    bool matches(const std::string& seen) const
    {
        switch (kind) {
        case exactly: return seen == text;
        case containing: return seen.find(text) != std::string::npos;
        case beginning: return seen.rfind(text, 0) == 0;
        case anything: break;
        }
        return true;
    }
};
Text is(std::string text) { return {Text::exactly, std::move(text)}; }
Text has(std::string text) { return {Text::containing, std::move(text)}; }
Text begins(std::string text) { return {Text::beginning, std::move(text)}; }
Text any() { return {}; }

std::ostream& operator<<(std::ostream& os, const Text& t)
{
    static const char* const kinds[] = {"anything", "exactly", "containing", "beginning with"};
    return os << kinds[t.kind] << " \"" << t.text << "\"";
}

// One row of a table: the init file (none when absent), the arguments after
// the program name, and what must come of it.
struct Case {
    std::string name;
    bool init_file = true;
    std::string init{};
    std::vector<std::string> args = {"-f", "in.txt", "-r", "res.plt"};
    int status = 0;
    Text err = is("");
    Text out = is("");
    bool result_file = false;
};

// The workspace holds a folder, to be named where a file is expected.
class BadInput : public Workspace {
protected:
    void SetUp() override
    {
        Workspace::SetUp();
        std::filesystem::create_directories(path("folder"));
    }

    // Runs the program in the workspace under the time guard.
    Outcome guarded(const std::vector<std::string>& args) const
    {
        std::string command = "cd " + quoted(dir.string()) + " && timeout " + std::to_string(guard_seconds) + " " +
                              quoted(QUENMAR_BINARY);
        for (const std::string& a : args) command += " " + quoted(a);
        command += " >" + quoted(path("stdout.txt").string()) + " 2>" + quoted(path("stderr.txt").string());
        const int raw = std::system(command.c_str());
        return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), read_file(path("stdout.txt")),
                       read_file(path("stderr.txt"))};
    }

    // Runs one case and checks it; returns what the program did.
    Outcome check(const Case& c) const
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path("in.txt"));
        std::filesystem::remove(path("res.plt"));
        if (c.init_file) std::ofstream(path("in.txt"), std::ios::binary) << c.init;

        const Outcome run = guarded(c.args);
        EXPECT_NE(run.status, stopped_by_guard) << "no end within " << guard_seconds << " seconds";
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(c.err.matches(run.err)) << "standard error was \"" << run.err << "\", expected " << c.err;
        EXPECT_TRUE(c.out.matches(run.out)) << "standard output was \"" << run.out.substr(0, 2000) << "\", expected "
                                            << c.out;
        EXPECT_EQ(std::filesystem::exists(path("res.plt")), c.result_file);
        return run;
    }

    void check_all(const std::vector<Case>& cases) const
    {
        for (const Case& c : cases) check(c);
    }
};

std::string ends_before(int line)
{
    return "Error, init file in.txt ends before line " + std::to_string(line) + ".\n";
}

// ---------------------------------------------------------------------------
// Files that are no init file

TEST_F(BadInput, FilesThatAreNoInitFile)
{
    Case missing{"missing file"};
    missing.init_file = false;
    missing.args = {"-f", "absent.txt"};
    missing.status = 255;
    missing.err = is("Error, can not read file absent.txt as indata to simulation.\n");

    Case default_missing = missing;
    default_missing.name = "no -f and no default init file";
    default_missing.args = {};
    default_missing.err = is("Error, can not read file Quenmar_init.txt as indata to simulation.\n");

    Case directory = missing;
    directory.name = "directory instead of a file";
    directory.args = {"-f", "folder"};
    directory.err = is("Error, can not read file folder as indata to simulation.\n");

    const std::vector<Case> cases = {
        missing,
        default_missing,
        directory,
        {"empty file", true, "", {"-f", "in.txt"}, 255, is(ends_before(1))},
        {"only newlines", true, std::string(34, '\n'), {"-f", "in.txt"}, 255,
         is("Error, init file in.txt: step size 0 is not allowed.\n")},
        {"a megabyte of junk without a newline", true, junk(1, 1 << 20, false), {"-f", "in.txt"}, 255,
         is(ends_before(2))},
        {"junk with newlines", true, junk(2, 4096, true), {"-f", "in.txt"}, 255, begins("Error")},
        {"other junk with newlines", true, junk(3, 300, true), {"-f", "in.txt"}, 255, begins("Error")},
        {"NUL bytes", true, std::string(64, '\0'), {"-f", "in.txt"}, 255, is(ends_before(2))},
        {"a result file", true, "#Ptolemy Plot file, generated by Tessivar\n#IntervalSize=0\n", {"-f", "in.txt"},
         255, is(ends_before(3))},
    };
    check_all(cases);
}

// ---------------------------------------------------------------------------
// Every truncation point of the 34-line file

TEST_F(BadInput, EveryTruncationPointIsNamed)
{
    const std::vector<std::string> lines = example_lines();
    ASSERT_EQ(lines.size(), 34u);
    std::vector<Case> cases;
    std::string head;
    for (int kept = 0; kept < 34; ++kept) {
        // The first lines whole, then the next line without its newline.
        const std::string& next = lines[static_cast<std::size_t>(kept)];
        const std::string partial = head + next.substr(0, next.size() - 1);
        cases.push_back({std::to_string(kept) + " whole lines", true, head, {"-f", "in.txt"}, 255,
                         is(ends_before(kept + 1))});
        if (kept + 1 < 34)
            cases.push_back({std::to_string(kept + 1) + " lines, the last without newline", true, partial,
                             {"-f", "in.txt"}, 255, is(ends_before(kept + 2))});
        head += next;
    }
    check_all(cases);
}

TEST_F(BadInput, ALastLineWithoutNewlineIsStillALine)
{
    std::string text = example_with("euler", {});
    text.pop_back();
    Case c{"34 lines, the last without newline", true, text};
    c.result_file = true;
    check(c);
}

TEST_F(BadInput, WindowsLineEndsAreRead)
{
    std::string text;
    for (const std::string& line : example_lines()) text += line.substr(0, line.size() - 1) + "\r\n";
    Case c{"carriage return before every newline", true, text};
    c.result_file = true;
    check(c);
}

// ---------------------------------------------------------------------------
// Run settings: NaN, infinities, huge numbers, zero and negative steps

TEST_F(BadInput, RunSettingsThatCannotStartARun)
{
    std::vector<Case> cases;
    for (const std::string method : {"euler", "dassl"}) {
        struct Setting {
            int line;
            std::string text;
            std::string message;
        };
        const Setting refused[] = {
            {1, "nan", "start time nan is not a finite number."},
            {1, "inf", "start time inf is not a finite number."},
            {1, "-inf", "start time -inf is not a finite number."},
            {2, "nan", "stop time nan is not a finite number."},
            {2, "inf", "stop time inf is not a finite number."},
            {2, "1e999 beyond the largest double", "stop time inf is not a finite number."},
            {3, "nan", "step size nan is not a finite number."},
            {3, "inf", "step size inf is not a finite number."},
            {3, "-inf", "step size -inf is not a finite number."},
            {3, "0", "step size 0 is not allowed."},
            {3, "-0", "step size -0 is not allowed."},
            {3, "no number at all", "step size 0 is not allowed."},
        };
        for (const Setting& s : refused)
            cases.push_back({method + ": line " + std::to_string(s.line) + " " + s.text, true,
                             example_with(method, {{s.line, s.text}}), {"-f", "in.txt", "-r", "res.plt"}, 255,
                             is("Error, init file in.txt: " + s.message + "\n")});
    }
    check_all(cases);
}

TEST_F(BadInput, StepsTheEulerMethodCannotTake)
{
    const std::vector<Case> cases = {
        {"negative step", true, example_with("euler", {{3, "-0.01"}}), {"-f", "in.txt", "-r", "res.plt"}, 255,
         is("Error, the Euler method needs a positive finite step size, got -0.01.\n")},
        {"negative step larger than the span", true, example_with("euler", {{3, "-10"}}),
         {"-f", "in.txt", "-r", "res.plt"}, 255,
         is("Error, the Euler method needs a positive finite step size, got -10.\n")},
        {"smallest negative step", true, example_with("euler", {{3, "-5e-324"}}), {"-f", "in.txt", "-r", "res.plt"},
         255, is("Error, the Euler method needs a positive finite step size, got -4.94066e-324.\n")},
        {"step below the time resolution", true, example_with("euler", {{3, "1e-300"}}),
         {"-f", "in.txt", "-r", "res.plt"}, 255,
         is("Error, the step size 1e-300 is too small to advance the time between 0 and 5.\n")},
        {"huge stop time", true, example_with("euler", {{2, "1e300"}}), {"-f", "in.txt", "-r", "res.plt"}, 255,
         is("Error, the step size 0.01 is too small to advance the time between 0 and 1e+300.\n")},
        {"huge negative start time", true, example_with("euler", {{1, "-1e300"}}), {"-f", "in.txt", "-r", "res.plt"},
         255, is("Error, the step size 0.01 is too small to advance the time between -1e+300 and 5.\n")},
        {"more rows than a 32-bit count holds", true, example_with("euler", {{2, "1e12"}}),
         {"-f", "in.txt", "-r", "res.plt"}, 255, is("Error allocating simulation result data of size 4500000000000090\n"),
         is("Internal error, allocating result data structures\n")},
    };
    check_all(cases);
}

TEST_F(BadInput, HugeStepsRunOneStep)
{
    Case euler{"euler: a step far beyond the span", true, example_with("euler", {{3, "1e300"}})};
    euler.result_file = true;
    check(euler);
    // The one row holds the state after the single step.
    const std::string result = read_file(path("res.plt"));
    EXPECT_NE(result.find("#IntervalSize=1\n"), std::string::npos) << result.substr(0, 200);

    Case dassl{"dassl: a step far beyond the span", true, example_with("dassl", {{3, "1e300"}})};
    dassl.result_file = true;
    check(dassl);
}

TEST_F(BadInput, NegativeStepsOfTheDasslMethod)
{
    const std::string automatic_warnings =
        "Warning automatic output steps not supported in Tessivar yet.\n"
        "Attempt to solve this by allocating large amount of result data.\n";
    const std::vector<Case> cases = {
        {"negative step: automatic output", true, example_with("dassl", {{3, "-0.01"}}),
         {"-f", "in.txt", "-r", "res.plt"}, 0, is(automatic_warnings), is(""), true},
        {"smallest negative step: automatic output", true, example_with("dassl", {{3, "-5e-324"}}),
         {"-f", "in.txt", "-r", "res.plt"}, 0, is(automatic_warnings), is(""), true},
        // The output step count truncates to 0, so the grid runs backwards and
        // the integrator refuses the first target behind its time.
        {"negative step larger than the span", true, example_with("dassl", {{3, "-10"}}),
         {"-f", "in.txt", "-r", "res.plt"}, 1, begins("Error, simulation stopped at time: "),
         has("TOUT (=R1) BEHIND T (=R2)"), true},
    };
    check_all(cases);

    // Automatic output stores every integrator step: far more rows than the
    // 500 of the output grid.
    check(cases[0]);
    const std::string result = read_file(path("res.plt"));
    const auto at = result.find("#IntervalSize=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stol(result.substr(at + 14)), 600);
}

TEST_F(BadInput, HugeSpansOfTheDasslMethod)
{
    const Text refused = is("Internal error, allocating result data structures\n");
    const std::vector<Case> cases = {
        {"huge stop time", true, example_with("dassl", {{2, "1e300"}}), {"-f", "in.txt", "-r", "res.plt"}, 255,
         any(), refused},
        {"huge negative start time", true, example_with("dassl", {{1, "-1e300"}}), {"-f", "in.txt", "-r", "res.plt"},
         255, any(), refused},
        {"step below the time resolution", true, example_with("dassl", {{3, "1e-300"}}),
         {"-f", "in.txt", "-r", "res.plt"}, 255, any(), refused},
        {"smallest positive step", true, example_with("dassl", {{3, "5e-324"}}), {"-f", "in.txt", "-r", "res.plt"},
         255, any(), refused},
        {"more rows than a 32-bit count holds", true, example_with("dassl", {{2, "1e12"}}),
         {"-f", "in.txt", "-r", "res.plt"}, 255, any(), refused},
    };
    check_all(cases);
}

// ---------------------------------------------------------------------------
// Start values: NaN, infinities and huge numbers

TEST_F(BadInput, StartValuesOutOfRange)
{
    // Lines: 10 $dummy, 11 der($dummy), 12 pulse.y, 17 trapezoid.counter,
    // 19 pulse.amplitude, 21 pulse.period, 28 trapezoid.period,
    // 29 trapezoid.nperiod, 31 trapezoid.startTime.
    struct Value {
        int line;
        std::string text;
    };
    const Value run_through[] = {
        {10, "1e300"}, {10, "-1e300"}, {11, "nan"}, {11, "inf"}, {12, "nan"}, {17, "nan"}, {17, "1e300"},
        {19, "nan"},   {19, "inf"},    {21, "1e300"}, {21, "0"}, {21, "nan"}, {28, "nan"}, {28, "0"},
        {29, "1e300"}, {29, "nan"},    {29, "-1e300"}, {31, "1e300"}, {31, "-inf"},
    };
    std::vector<Case> cases;
    for (const std::string method : {"euler", "dassl"})
        for (const Value& v : run_through) {
            Case c{method + ": line " + std::to_string(v.line) + " " + v.text, true,
                   example_with(method, {{v.line, v.text}})};
            c.result_file = true;
            cases.push_back(c);
        }
    // The Euler method carries a state that is not a number through the run;
    // the integrator refuses it at its first step: a NaN weight, or (inf/inf
    // in the weighted norm) a corrector that cannot converge.
    for (const auto& [text, failure] : {std::pair{"nan", "SOME ELEMENT OF WT"},
                                        {"inf", "CORRECTOR FAILED TO CONVERGE"},
                                        {"-inf", "CORRECTOR FAILED TO CONVERGE"}}) {
        Case euler{"euler: $dummy " + std::string(text), true, example_with("euler", {{10, text}})};
        euler.result_file = true;
        cases.push_back(euler);
        cases.push_back({"dassl: $dummy " + std::string(text), true, example_with("dassl", {{10, text}}),
                         {"-f", "in.txt", "-r", "res.plt"}, 1, begins("Error, simulation stopped at time: "),
                         has(failure), true});
    }
    check_all(cases);
}

TEST_F(BadInput, ValuesThatAreNoNumberAreKeptInTheResult)
{
    // Nothing is lost on the way: the state the file gave stays in every row.
    check({"euler: $dummy nan", true, example_with("euler", {{10, "nan"}}), {"-f", "in.txt", "-r", "res.plt"}, 0,
           is(""), is(""), true});
    const std::string result = read_file(path("res.plt"));
    const auto set = result.find("DataSet: $dummy\n");
    ASSERT_NE(set, std::string::npos);
    const std::string first_row = result.substr(set + 16, result.find('\n', set + 16) - set - 16);
    EXPECT_EQ(first_row, "0.01, nan");
}

// A period far below the time resolution makes events follow each other
// without the time moving on. Over a span short enough for the result table
// the run ends with an error at the instants it cannot tell apart, and the
// rows so far are written; over the example's span the instants are more
// than the table can hold, and the run is refused before it starts. A
// negative period is a sampling that never fires: the run goes through.
TEST_F(BadInput, EventsBelowTheTimeResolutionEndTheRun)
{
    const Text stopped =
        is("Error, events at time 0 follow each other without the time advancing; simulation stopped.\n");
    const auto refused = [](const std::string& parameter, const std::string& events) {
        return is("Error, " + parameter + " = 1e-300 gives " + events +
                  " sampling events from the start to the stop time, more than the result can hold (214748364 "
                  "rows); simulation not started.\n");
    };
    const std::vector<Case> cases = {
        {"pulse period 1e-300, a short span", true, example_with("dassl", {{2, "1e-293"}, {21, "1e-300"}}),
         {"-f", "in.txt", "-r", "res.plt"}, 1, stopped, is("\n"), true},
        {"trapezoid period 1e-300 from 0, a short span", true,
         example_with("dassl", {{2, "1e-293"}, {28, "1e-300"}, {31, "0"}}), {"-f", "in.txt", "-r", "res.plt"}, 1,
         stopped, is("\n"), true},
        {"pulse period 1e-300", true, example_with("dassl", {{21, "1e-300"}}), {"-f", "in.txt", "-r", "res.plt"}, 1,
         refused("pulse.period", "5e+300")},
        {"trapezoid period 1e-300", true, example_with("dassl", {{28, "1e-300"}}), {"-f", "in.txt", "-r", "res.plt"},
         1, refused("trapezoid.period", "4.5e+300")},
        {"pulse period -1e-300", true, example_with("dassl", {{21, "-1e-300"}}), {"-f", "in.txt", "-r", "res.plt"},
         0, is(""), is(""), true},
    };
    check_all(cases);
}

TEST_F(BadInput, EventsBelowTheTimeResolutionDoNotTouchTheEulerMethod)
{
    Case c{"euler: pulse period 1e-300", true, example_with("euler", {{21, "1e-300"}})};
    c.result_file = true;
    check(c);
}

// ---------------------------------------------------------------------------
// Result paths that cannot be written

// The result must never be written over the init file, under any of its names.
TEST_F(BadInput, AResultFileThatIsTheInitFileIsRefused)
{
    for (const std::string method : {"euler", "dassl"}) {
        const std::string init = example_with(method, {{2, "1.0 stop"}});
        std::filesystem::remove_all(path("links"));
        std::filesystem::create_directories(path("links"));
        std::ofstream(path("in.txt"), std::ios::binary) << init;
        std::filesystem::create_symlink(path("in.txt"), path("links/symbolic.txt"));
        std::filesystem::create_hard_link(path("in.txt"), path("links/hard.txt"));
        const std::vector<std::string> names = {"in.txt",         "./in.txt", "links/../in.txt", "links/symbolic.txt",
                                                "links/hard.txt", path("in.txt").string()};
        for (const std::string& result : names) {
            SCOPED_TRACE(method + ": -r " + result);
            const Outcome run = guarded({"-f", "in.txt", "-r", result});
            EXPECT_EQ(run.status, 255);
            EXPECT_EQ(run.err, "Error, the result file " + result + " is the init file.\n");
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(read_file(path("in.txt")), init);
        }
        // The same file named by -f through a link.
        const Outcome run = guarded({"-f", "links/symbolic.txt", "-r", "in.txt"});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(read_file(path("in.txt")), init);
        // Another file beside it is written as usual.
        EXPECT_EQ(guarded({"-f", "in.txt", "-r", "links/other.plt"}).status, 0);
        EXPECT_TRUE(std::filesystem::exists(path("links/other.plt")));
    }
}

TEST_F(BadInput, UnwritableResultPath)
{
    std::vector<Case> cases;
    for (const std::string method : {"euler", "dassl"}) {
        const std::string init = example_with(method, {{2, "1.0 stop"}});
        cases.push_back({method + ": folder that does not exist", true, init, {"-f", "in.txt", "-r", "no/res.plt"},
                         255, is("Error, couldn't create output file: [no/res.plt] becauseNo such file or directory.\n")});
        cases.push_back({method + ": a directory", true, init, {"-f", "in.txt", "-r", "folder"}, 255,
                         is("Error, couldn't create output file: [folder] becauseIs a directory.\n")});
        cases.push_back({method + ": empty name", true, init, {"-f", "in.txt", "-r", ""}, 255,
                         is("Error, couldn't create output file: [] becauseNo such file or directory.\n")});
        if (std::filesystem::exists("/dev/full"))
            cases.push_back({method + ": a device that is always full", true, init, {"-f", "in.txt", "-r", "/dev/full"},
                             255, is("Error, couldn't write to output file /dev/full\n")});
    }
    check_all(cases);
}

}  // namespace
