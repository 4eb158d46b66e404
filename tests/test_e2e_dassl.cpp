// End-to-end runs of the default DAE loop, checked against what the model is:
// both signals depend on time only, so every stored row away from an event
// must show the analytic pulse and trapezoid, the period starts must be the
// last sampling instants, and the dummy state must follow its integral.
#include <algorithm>
#include <cmath>
#include <set>

#include "e2e_support.h"

using namespace e2e;

namespace {

constexpr double K = 628.318530717;

struct Signals : SourceParameters {
    long trap_period_index(double t) const { return static_cast<long>(std::floor((t - trap_start) / trap_period)); }

    bool trap_running(double t) const
    {
        if (t < trap_start) return false;
        return trap_nperiod < 0 || trap_period_index(t) < static_cast<long>(trap_nperiod);
    }

    double pulse(double t) const
    {
        if (t < pulse_start) return pulse_offset;
        const double phase = t - pulse_start - std::floor((t - pulse_start) / pulse_period) * pulse_period;
        return pulse_offset + (phase < pulse_period * pulse_width / 100 ? pulse_amplitude : 0);
    }

    double trapezoid(double t) const
    {
        if (!trap_running(t)) return trap_offset;
        const double phase = t - trap_start - trap_period_index(t) * trap_period;
        const double rise = trap_rising, top = rise + trap_width, fall = top + trap_falling;
        if (phase < rise) return trap_offset + trap_amplitude * phase / rise;
        if (phase < top) return trap_offset + trap_amplitude;
        if (phase < fall) return trap_offset + trap_amplitude * (fall - phase) / (fall - top);
        return trap_offset;
    }

    double pulse_T0(double t) const
    {
        if (t < pulse_start) return pulse_start;
        return pulse_start + std::floor((t - pulse_start) / pulse_period) * pulse_period;
    }

    // A period starts at each instant with a non-zero previous counter2,
    // which includes the instant right after the last period.
    double trap_T0(double t) const
    {
        if (t < trap_start) return trap_start;
        long k = trap_period_index(t);
        if (trap_nperiod >= 0) k = std::min(k, static_cast<long>(trap_nperiod));
        return trap_start + k * trap_period;
    }

    // Times at which either signal switches, where rows are event rows.
    bool near_switch(double t, double stop) const
    {
        const double pulse_high = pulse_period * pulse_width / 100;
        for (double s = pulse_start; s <= stop + pulse_period; s += pulse_period)
            if (std::fabs(t - s) < 1e-6 || std::fabs(t - s - pulse_high) < 1e-6) return true;
        const double marks[4] = {0, trap_rising, trap_rising + trap_width, trap_rising + trap_width + trap_falling};
        for (double s = trap_start; s <= stop + trap_period; s += trap_period)
            for (double m : marks)
                if (std::fabs(t - s - m) < 1e-6) return true;
        return false;
    }
};

}  // namespace

class DasslRun : public Workspace {
protected:
    Outcome simulate(double start, double stop, double step, const Signals& signals,
                 const std::vector<std::string>& extra = {})
    {
        InitFile init;
        init.method_line = "\"dassl\"";
        init.start = start;
        init.stop = stop;
        init.step = step;
        signals.into(init);
        init.write(path("in.txt"));
        std::vector<std::string> args = {"-f", "in.txt", "-r", "out.plt"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome run = quenmar(args);
        result = parse_result(read_file(path("out.plt")));
        values = columns(result);
        return run;
    }

    ResultFile result;
    Columns values;
};

TEST_F(DasslRun, SignalsMatchTheirAnalyticFormOnEveryRowAwayFromEvents)
{
    struct Case {
        const char* what;
        Signals signals;
        double stop;
    };
    Signals finite;
    Signals forever;
    forever.trap_nperiod = -1;
    Signals never;
    never.trap_nperiod = 0;
    Signals late;
    late.pulse_start = 1.3;
    late.pulse_period = 0.7;
    late.pulse_width = 30;
    late.trap_start = 2.05;
    const Case cases[] = {{"three periods", finite, 5}, {"for ever", forever, 6}, {"none", never, 3},
                          {"late starts", late, 5}};
    for (const Case& c : cases) {
        const Outcome run = simulate(0, c.stop, 0.01, c.signals);
        ASSERT_EQ(run.status, 0) << c.what << run.err;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err, "") << c.what;
        ASSERT_FALSE(values.time.empty());
        std::size_t checked = 0;
        for (std::size_t i = 0; i < values.time.size(); ++i) {
            const double t = values.time[i];
            if (c.signals.near_switch(t, c.stop)) continue;
            ++checked;
            EXPECT_NEAR(values.pulse_y[i], c.signals.pulse(t), 1e-12) << c.what << " t=" << t;
            EXPECT_NEAR(values.trap_y[i], c.signals.trapezoid(t), 1e-9) << c.what << " t=" << t;
            EXPECT_NEAR(values.pulse_T0[i], c.signals.pulse_T0(t), 1e-9) << c.what << " t=" << t;
            EXPECT_NEAR(values.trap_T0[i], c.signals.trap_T0(t), 1e-9) << c.what << " t=" << t;
            EXPECT_NEAR(values.dummy[i], (1 - std::cos(K * t)) / K, 1e-7) << c.what << " t=" << t;
        }
        EXPECT_GT(checked, static_cast<std::size_t>(c.stop / 0.01 * 0.9)) << c.what;
        EXPECT_NEAR(values.time.back(), c.stop, 1e-12) << c.what;
    }
}

TEST_F(DasslRun, TrapezoidCountersRunDown)
{
    Signals signals;
    ASSERT_EQ(simulate(0, 5, 0.01, signals).status, 0);
    std::set<double> counts;
    for (double v : values.counter) counts.insert(v);
    EXPECT_EQ(counts, (std::set<double>{0, 1, 2, 3}));
    EXPECT_EQ(values.counter.back(), 0);
    EXPECT_EQ(values.counter2.back(), 0);
}

TEST_F(DasslRun, TenIntervalsWithoutEventsGiveTheGridRows)
{
    Signals quiet;
    quiet.pulse_start = 10;
    quiet.trap_start = 10;
    const Outcome run = simulate(0, 1, 0.1, quiet);
    ASSERT_EQ(run.status, 0) << run.err;
    // The initial events at the start time (one per crossing), the start
    // point, the rows at the end of the first tiny step, the grid points and
    // the end point at 1.0. The grid times are sums of the step, so the tenth
    // lands just below 1.0 and is stored by the loop before the end row.
    std::vector<double> grid;
    std::size_t at_start = 0, tiny = 0;
    for (double t : values.time) {
        if (t == 0) ++at_start;
        else if (t < 1e-9) ++tiny;
        else grid.push_back(t);
    }
    EXPECT_EQ(at_start, 8u + 1u);
    EXPECT_GE(tiny, 1u);
    ASSERT_EQ(grid.size(), 11u);
    for (int k = 1; k <= 10; ++k) EXPECT_NEAR(grid[k - 1], 0.1 * k, 1e-12);
    EXPECT_EQ(grid.back(), 1.0);
}

TEST_F(DasslRun, StopEqualToStartKeepsEveryRow)
{
    Signals signals;  // 2.25 is no instant of either signal
    const Outcome run = simulate(2.25, 2.25, 0.01, signals);
    ASSERT_EQ(run.status, 0) << run.err;
    // Eight initial-event rows and the start point at the start, rows after
    // the first tiny step, and the end row one tiny step past the stop.
    ASSERT_GE(values.time.size(), 11u);
    EXPECT_EQ(std::count(values.time.begin(), values.time.end(), 2.25), 9);
    EXPECT_GT(values.time.back(), 2.25);
    EXPECT_LT(values.time.back(), 2.25 + 1e-11);
}

TEST_F(DasslRun, RootAtTheStopTimeEndsThroughTheLoopTest)
{
    Signals signals;
    signals.pulse_period = 0.5;
    const Outcome run = simulate(0, 1, 0.01, signals);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NEAR(values.time.back(), 1.0, 1e-12);
}

TEST_F(DasslRun, RootJustBeforeTheStopEndsAfterItsEvent)
{
    Signals signals;
    signals.pulse_period = 0.5;
    // Further from the stop than the root finder's resolution, closer than
    // the tiny step taken past a root.
    const Outcome run = simulate(0, 1 + 1e-13, 0.01, signals);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\n");
    // The pulse period that starts at 1 was handled.
    EXPECT_NEAR(values.pulse_T0.back(), 1.0, 1e-12);
}

TEST_F(DasslRun, AutomaticOutputModeStoresEveryIntegratorReturn)
{
    Signals signals;
    const Outcome run = simulate(0, 0.5, -0.01, signals);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "Warning automatic output steps not supported in Tessivar yet.\n"
              "Attempt to solve this by allocating large amount of result data.\n");
    // Every return of the integrator is stored: at most 0.001 apart.
    ASSERT_GT(values.time.size(), 500u);
    for (std::size_t i = 1; i < values.time.size(); ++i)
        EXPECT_LE(values.time[i] - values.time[i - 1], 0.001 + 1e-9) << values.time[i];
}

TEST_F(DasslRun, VerboseRunSwitchesToTwentyDigitsAtTheFirstEvent)
{
    Signals signals;
    const Outcome run = simulate(0, 0.6, 0.1, signals, {"-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Allocated simulation data storage\nCalculated bound parameters\n"), std::string::npos);
    EXPECT_NE(run.out.find("Checking events at initialization (at time 0).\n"), std::string::npos);
    EXPECT_NE(run.out.find("calling DDASRT from 0 to 2.22045e-13\n"), std::string::npos);
    EXPECT_NE(run.out.find("found event at time 0.5\nChecking events at time 0.5000000000001110223\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("Simulation stopped at time 0.5999999999999999778\n"), std::string::npos) << run.out;
}

TEST_F(DasslRun, VerbosityOptions)
{
    struct Case {
        std::vector<std::string> options;
        bool verbose;
    };
    const Case cases[] = {
        {{"-lv", "LOG_EVENTS"}, true},
        {{"-v", "-lv", "LOG_NONLIN_SYS"}, true},
        {{"-lv", "nothing"}, false},
        {{"-V"}, false},
    };
    Signals signals;
    for (const Case& c : cases) {
        const Outcome run = simulate(0, 0.2, 0.1, signals, c.options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find("Executing event id:0\n") != std::string::npos, c.verbose) << c.options.back();
    }
}

TEST_F(DasslRun, InitializationChoiceIsAcceptedWithEverythingFixed)
{
    Signals signals;
    const Outcome run = simulate(0, 0.2, 0.1, signals, {"-im", "nonsense"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The name is warned about although no initialization needs it.
    EXPECT_EQ(run.err, "Warning, -im nonsense is not one of simplex, newuoa; see -help.\n");
}

using ShippedExamples = Workspace;

TEST_F(ShippedExamples, EveryExampleRunsCleanly)
{
    for (const char* name : {"Quenmar_init.txt", "pulse_only.txt", "finite_trapezoid.txt", "late_start.txt",
                             "euler.txt"}) {
        const Outcome run = quenmar({"-f", std::string(EXAMPLES_DIR) + "/" + name, "-r", "out.plt"});
        EXPECT_EQ(run.status, 0) << name << run.err;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(run.err, "") << name;
        const ResultFile result = parse_result(read_file(path("out.plt")));
        ASSERT_EQ(result.sets.size(), 10u) << name;
        EXPECT_GT(result.sets[0].points.size(), 300u) << name;
    }
}
