// End-to-end runs of the program: the help request, the choice of the loop,
// the init-file checks, and complete Euler runs with their result files.
#include <cmath>

#include "e2e_support.h"

using namespace e2e;

using ProgramEntry = Workspace;

TEST_F(ProgramEntry, HelpAloneAnswersWithTheUsageLine)
{
    // Both streams are compared in full, so the usage line, which begins with the program's path,
    // must be all that a lone -? prints.
    const Outcome run = quenmar({"-?"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("usage: ") + QUENMAR_BINARY +
                           " <-f initfile> <-r result file> -m solver:{dassl, euler}\n");
    EXPECT_EQ(run.err, "");
}

// A second word, even the unknown -x, turns -? from a help request into an ordinary run. With no
// -f or -r given, the run falls back on Quenmar_init.txt and Quenmar_res.plt, and it prints
// nothing about either word.
TEST_F(ProgramEntry, HelpWithOtherWordsRunsNormally)
{
    InitFile init;
    init.step = 0.5;
    init.write(path("Quenmar_init.txt"));
    const Outcome run = quenmar({"-?", "-x"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::filesystem::exists(path("Quenmar_res.plt")));
}

TEST_F(ProgramEntry, MissingInitFileIsNamedExactly)
{
    struct Case {
        std::vector<std::string> args;
        std::string name;
    };
    // The three cases are the default name, a path that does not exist, and a directory, which
    // exists but cannot be read as a file; all must end in the same message. The expected 255 is
    // how an exit status of -1 looks once it is cut to eight bits.
    for (const Case& c : {Case{{}, "Quenmar_init.txt"}, Case{{"-f", "no/such/file.txt"}, "no/such/file.txt"},
                          Case{{"-f", "."}, "."}}) {
        const Outcome run = quenmar(c.args);
        EXPECT_EQ(run.status, 255) << c.name;
        EXPECT_EQ(run.err, "Error, can not read file " + c.name + " as indata to simulation.\n") << c.name;
    }
}

TEST_F(ProgramEntry, SizesThatDoNotMatchTheModelArePrintedInFull)
{
    // Only ny (6 against 7) and npstr (2 against 0) disagree with the model, yet the message lists
    // all five sizes, the matching ones included. Its uneven spacing around the colons is part of
    // the exact comparison.
    InitFile init;
    init.ny = 6;
    init.npstr = 2;
    init.write(path("in.txt"));
    const Outcome run = quenmar({"-f", "in.txt"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err,
              "Error, input data file does not match model.\n"
              "nx in initfile: 1 from model code :1\n"
              "ny in initfile: 6 from model code :7\n"
              "np in initfile: 16 from model code :16\n"
              "npstr in initfile: 2 from model code: 0\n"
              "nystr in initfile: 0 from model code: 0\n");
    // The sizes are checked before a result file is created, so a refused run leaves none behind.
    EXPECT_FALSE(std::filesystem::exists(path("Quenmar_res.plt")));
}

TEST_F(ProgramEntry, MethodNameChoosesTheLoop)
{
    struct Case {
        std::string method_line;
        std::string notice;
        bool euler;
    };
    // The name is taken by dropping the first and last character of the method line, and case
    // matters. With a leading space the space is dropped instead of the opening quote, which
    // leaves "euler with its quote in the notice and selects the DAE loop.
    const Case cases[] = {
        {"\"euler\"", "", true},
        {"\"Euler\"", "Unrecognized solver: Euler, using dassl.\n", false},
        {" \"euler\"", "Unrecognized solver: \"euler, using dassl.\n", false},
        {"euler", "", false},
        {"\"dassl\"", "", false},
    };
    for (const Case& c : cases) {
        InitFile init;
        init.method_line = c.method_line;
        init.stop = 0.5;
        init.step = 0.25;
        init.write(path("in.txt"));
        // The cases share r.plt, so without this removal a file left by the previous case could
        // satisfy the checks below.
        std::filesystem::remove(path("r.plt"));
        const Outcome run = quenmar({"-f", "in.txt", "-r", "r.plt"});
        // Only as many characters as the notice has are compared, since more output may follow. An
        // empty notice matches whatever was printed, so those cases rest on the result file alone.
        EXPECT_EQ(run.out.substr(0, c.notice.size()), c.notice) << c.method_line;
        if (c.euler) {
            EXPECT_EQ(run.status, 0) << c.method_line;
            EXPECT_EQ(parse_result(read_file(path("r.plt"))).find("time")->points.size(), 3u);
        } else {
            // The DAE loop made a result file of its own.
            EXPECT_NE(read_file(path("r.plt")).find("#Ptolemy Plot file"), std::string::npos) << c.method_line;
        }
    }
}

TEST_F(ProgramEntry, VerboseRunReportsWhatItReads)
{
    InitFile init;
    init.stop = 0.5;
    init.step = 0.25;
    // Reading stops after the leading number, so the trailing word is ignored and 12.5 is
    // reported. Parameters are reported without a name, unlike the states and variables, hence the
    // bare "read = 12.5".
    init.values["pulse.width"] = "12.5 percent";
    init.write(path("in.txt"));
    const Outcome run = quenmar({"-f", "in.txt", "-v"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("read $dummy = 0 from init file.\n"), std::string::npos);
    EXPECT_NE(run.out.find("read der($dummy) = 0 from init file.\n"), std::string::npos);
    EXPECT_NE(run.out.find("read trapezoid.counter2 = 0 from init file.\n"), std::string::npos);
    EXPECT_NE(run.out.find("read = 12.5 from init file.\n"), std::string::npos);
    EXPECT_NE(run.out.find("Read parameter data from file in.txt\n"), std::string::npos);
    // This text is matched exactly as the program prints it, spelling included.
    EXPECT_NE(run.out.find("Performed initial value calutation.\nStarting numerical solver at time 0\n"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Euler runs

class EulerRun : public Workspace {
protected:
    // Runs the Euler method on the example with these settings into out.plt.
    Outcome euler_run(double start, double stop, double step) const
    {
        InitFile init;
        init.start = start;
        init.stop = stop;
        init.step = step;
        init.write(path("in.txt"));
        return quenmar({"-f", "in.txt", "-r", "out.plt"});
    }
};

TEST_F(EulerRun, RowsFollowTheSteps)
{
    struct Case {
        double start, stop, step;
        std::vector<double> times;
    };
    // The start itself gets no row, and a step is taken as long as the time has not passed stop.
    // From 0 to 1 by 0.25, the time 1.0 still allows a step, so the last row is at 1.25; by 0.3
    // the rows end at 1.2.
    const Case cases[] = {
        {0, 1, 0.25, {0.25, 0.5, 0.75, 1.0, 1.25}},
        {0, 1, 0.3, {0.3, 0.6, 0.9, 1.2}},
        {0, 0.1, 0.25, {0.25}},   // a span shorter than one step
        {1, 0, 0.25, {}},         // stop before start
        {2, 0, 0.25, {}},         // so far before that the planned size is negative
    };
    for (const Case& c : cases) {
        const Outcome run = euler_run(c.start, c.stop, c.step);
        EXPECT_EQ(run.status, 0) << c.step << run.err;
        const ResultFile result = parse_result(read_file(path("out.plt")));
        const DataSet* time = result.find("time");
        // A run without steps must still write its time data set, only with no points in it.
        ASSERT_NE(time, nullptr);
        ASSERT_EQ(time->points.size(), c.times.size()) << c.start << " " << c.stop << " " << c.step;
        for (std::size_t i = 0; i < c.times.size(); ++i) EXPECT_NEAR(time->points[i].first, c.times[i], 1e-12);
        // The header gives the number of rows stored, not of steps in the span: 5 for 0 to 1 by
        // 0.25. The closing newline keeps 5 from matching a longer number such as 50.
        EXPECT_NE(result.header.find("#IntervalSize=" + std::to_string(c.times.size()) + "\n"), std::string::npos);
    }
}

// The quotient of the span by the stored steps may round just below one;
// every step is then still stored, none is lost to a zero stride.
TEST_F(EulerRun, SpanThatRoundsBelowWholeStepsStoresEveryStep)
{
    const Outcome run = euler_run(0, 0.35, 0.01);
    ASSERT_EQ(run.status, 0) << run.err;
    const ResultFile result = parse_result(read_file(path("out.plt")));
    const DataSet* time = result.find("time");
    // Accumulated rounding decides whether the time after 35 steps counts as past 0.35, so a 36th
    // row is allowed but fewer than 35 are not.
    ASSERT_GE(time->points.size(), 35u);
    for (std::size_t i = 0; i < time->points.size(); ++i) EXPECT_NEAR(time->points[i].first, 0.01 * (i + 1), 1e-12);
}

TEST_F(EulerRun, StepsThatCannotAdvanceAreRefused)
{
    struct Case {
        double start, stop, step;
        std::string message;
    };
    // Near 1e20 neighbouring doubles are 16384 apart, so adding 1 leaves the time unchanged and
    // the loop would never end. The stop is a different double from the start, but both print as
    // 1e+20 at six digits.
    const Case cases[] = {
        {0, 1, -0.1, "Error, the Euler method needs a positive finite step size, got -0.1.\n"},
        {1e20, 1e20 + 1e5, 1, "Error, the step size 1 is too small to advance the time between 1e+20 and 1e+20.\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = euler_run(c.start, c.stop, c.step);
        EXPECT_EQ(run.status, 255) << c.step;
        EXPECT_EQ(run.err, c.message);
        EXPECT_FALSE(std::filesystem::exists(path("out.plt")));
    }
}

// The state follows the explicit Euler recursion, the outputs are evaluated
// at the end of each step, and the file lays everything out as a plot file.
TEST_F(EulerRun, ResultFileHoldsTheEulerTrajectoryInPlotFormat)
{
    InitFile init;
    init.start = 0;
    init.stop = 0.5;
    init.step = 0.25;
    init.values["trapezoid.startTime"] = "0";
    init.write(path("in.txt"));
    const Outcome run = quenmar({"-f", "in.txt", "-r", "out.plt"});
    ASSERT_EQ(run.status, 0) << run.err;

    // The expected file is compared as text with 16 digits, so these expressions must round just
    // as the program's do; rearranging them can change the last digit.
    const double K = 628.318530717, h = 0.25;
    double x = 0;
    std::ostringstream expected;
    expected.precision(16);
    const double times[3] = {0.25, 0.5, 0.75};
    double states[3], derivatives[3];
    for (int k = 0; k < 3; ++k) {
        // The slope is taken at the start of the step but stored in the row at its end. The row at
        // 0.25 therefore holds sin(0) = 0 for both derivative and state, and the row at 0.5 holds
        // the slope from 0.25.
        derivatives[k] = std::sin(K * (k * h));
        x += derivatives[k] * h;
        states[k] = x;
    }
    expected << "#Ptolemy Plot file, generated by Tessivar\n#IntervalSize=3\nTitleText: Tessivar simulation plot\n"
                "XLabel: t\n\nDataSet: time\n";
    for (double t : times) expected << t << ", " << t << "\n";
    expected << "\nDataSet: $dummy\n";
    for (int k = 0; k < 3; ++k) expected << times[k] << ", " << states[k] << "\n";
    expected << "\nDataSet: der($dummy)\n";
    for (int k = 0; k < 3; ++k) expected << times[k] << ", " << derivatives[k] << "\n";
    // The trapezoid output is evaluated after each step; the pulse output
    // group is not, so pulse.y and pulse.T_width keep their start values.
    const double pulse_y[3] = {0, 0, 0}, pulse_t0[3] = {0, 0, 0}, pulse_width[3] = {0, 0, 0};
    const double t_rising = 0.2, t_width = t_rising + 0.4, t_falling = t_width + 0.2;
    // The edges lie at 0.2, 0.6 and 0.8, so 0.25 and 0.5 fall on the top, giving 2.5, while 0.75
    // is on the falling edge: 0.5 + 0.05 * 2 / 0.2, about 1.
    const double trap_y[3] = {0.5 + 2, 0.5 + 2, 0.5 + (0 + t_falling - 0.75) * 2 / (t_falling - t_width)};
    // The trapezoid's instant at the start begins its first period there.
    const double trap_t0[3] = {0, 0, 0}, counter[3] = {2, 2, 2}, counter2[3] = {3, 3, 3};
    // Values and names are paired by index, and their order is the order of the data sets in the
    // file.
    const double* columns[7] = {pulse_y, pulse_t0, pulse_width, trap_y, trap_t0, counter, counter2};
    const char* names[7] = {"pulse.y", "pulse.T0", "pulse.T_width", "trapezoid.y", "trapezoid.T0",
                            "trapezoid.counter", "trapezoid.counter2"};
    for (int i = 0; i < 7; ++i) {
        expected << "\nDataSet: " << names[i] << "\n";
        for (int k = 0; k < 3; ++k) expected << times[k] << ", " << columns[i][k] << "\n";
    }
    expected << "\n";
    EXPECT_EQ(read_file(path("out.plt")), expected.str());
}

TEST_F(EulerRun, UnwritableResultFileFails)
{
    InitFile init;
    init.stop = 0.5;
    init.step = 0.25;
    init.write(path("in.txt"));
    // A missing directory makes the file impossible to create even for a superuser, whom a
    // write-protected one would not stop.
    const Outcome run = quenmar({"-f", "in.txt", "-r", "no/such/dir/out.plt"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "Error, couldn't create output file: [no/such/dir/out.plt] becauseNo such file or directory.\n");
}
