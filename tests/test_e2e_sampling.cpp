// End-to-end runs of the DAE loop over parameter sets nobody tuned for: start
// times before, at and after the run's start, degenerate widths and periods,
// late instants in long runs. Every row away from events must show what the
// two sources are: the pulse and the trapezoid in the period that their
// sampling instants give, with their period starts and counters.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include "e2e_support.h"

using namespace e2e;

namespace {

const double inf = std::numeric_limits<double>::infinity();

struct Parameters : SourceParameters {
    double start = 0, stop = 5, step = 0.01;

    InitFile init() const
    {
        InitFile f;
        f.method_line = "\"dassl\"";
        f.start = start;
        f.stop = stop;
        f.step = step;
        into(f);
        return f;
    }
};

// The instants start + k·period, k >= 0, up to t (only k = 0 for an infinite
// period), in order.
std::vector<double> instants_up_to(double start, double period, double t)
{
    std::vector<double> at;
    for (long k = 0;; ++k) {
        const double s = k == 0 ? start : start + k * period;
        if (s > t) break;
        at.push_back(s);
        if (std::isinf(period)) break;
    }
    return at;
}

// What the sources are at time t, written from their description alone.
struct Meaning {
    double pulse_y, pulse_T0, trap_y, trap_T0, counter, counter2;
};

Meaning meaning(const Parameters& p, double t)
{
    Meaning m{};
    m.pulse_y = p.pulse_offset;
    m.pulse_T0 = p.pulse_start;
    const std::vector<double> pulse_instants = instants_up_to(p.pulse_start, p.pulse_period, t);
    if (!pulse_instants.empty()) {
        m.pulse_T0 = pulse_instants.back();
        if (t < m.pulse_T0 + p.pulse_period * p.pulse_width / 100) m.pulse_y += p.pulse_amplitude;
    }

    double c = std::trunc(p.trap_nperiod), c2 = c, T0 = p.trap_start;
    for (double s : instants_up_to(p.trap_start, p.trap_period, t)) {
        if (c2 == 0) continue;
        T0 = s;
        c2 = c;
        if (c > 0) c -= 1;
    }
    m.trap_T0 = T0;
    m.counter = c;
    m.counter2 = c2;
    const double rise = p.trap_rising, top = rise + p.trap_width, fall = top + p.trap_falling;
    m.trap_y = p.trap_offset;
    if (!(t < p.trap_start || c2 == 0 || t >= T0 + fall)) {
        const double phase = t - T0;
        if (phase < rise) m.trap_y += p.trap_amplitude * phase / rise;
        else if (phase < top) m.trap_y += p.trap_amplitude;
        else m.trap_y += p.trap_amplitude * (fall - phase) / p.trap_falling;
    }
    return m;
}

// Every time at which a source switches, where rows are event rows.
std::vector<double> switch_times(const Parameters& p)
{
    std::vector<double> at = {p.pulse_start, p.trap_start};
    for (double s : instants_up_to(p.pulse_start, p.pulse_period, p.stop)) {
        at.push_back(s);
        at.push_back(s + p.pulse_period * p.pulse_width / 100);
    }
    for (double s : instants_up_to(p.trap_start, p.trap_period, p.stop)) {
        at.push_back(s);
        at.push_back(s + p.trap_rising);
        at.push_back(s + p.trap_rising + p.trap_width);
        at.push_back(s + p.trap_rising + p.trap_width + p.trap_falling);
    }
    at.erase(std::remove_if(at.begin(), at.end(), [](double t) { return !std::isfinite(t); }), at.end());
    std::sort(at.begin(), at.end());
    return at;
}

bool near_any(const std::vector<double>& times, double t)
{
    const double near = 1e-9 * std::max(1.0, std::fabs(t));
    const auto i = std::lower_bound(times.begin(), times.end(), t - near);
    return i != times.end() && *i <= t + near;
}

// Parameter sets drawn from a fixed seed (splitmix64, so that the table is
// the same with every standard library).
class Draw {
public:
    explicit Draw(std::uint64_t seed) : state_(seed) {}
    double uniform(double low, double high) { return low + (high - low) * (next() >> 11) * 0x1p-53; }
    int pick(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

private:
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// A start time before, at or after the run's start, or one whose instant
// falls exactly on the run's start.
double start_time(Draw& d, double run_start, double period)
{
    switch (d.pick(4)) {
    case 0: return run_start;
    case 1: return run_start - d.uniform(0.05, 3);
    case 2: return run_start + d.uniform(0.05, 1.5);
    default: return std::isinf(period) ? run_start : run_start - 2 * period;
    }
}

double duration(Draw& d) { return d.pick(4) == 0 ? 0.0 : d.uniform(0.05, 0.4); }

Parameters drawn(int index)
{
    Draw d(20261222 + static_cast<std::uint64_t>(index));
    Parameters p;
    const double run_starts[] = {0, 0.25, -0.5, 1};
    p.start = run_starts[d.pick(4)];
    const double spans[] = {2, 3.3, 5};
    p.stop = p.start + spans[d.pick(3)];
    const double steps[] = {0.01, 0.013, 0.05, (p.stop - p.start) / 7};
    p.step = steps[d.pick(4)];

    const double pulse_periods[] = {0.25, 0.5, 0.7, 1, inf};
    p.pulse_period = pulse_periods[d.pick(5)];
    const int width_kind = d.pick(4);
    p.pulse_width = width_kind == 0 ? 0 : width_kind == 1 ? 100 : d.uniform(1, 99);
    p.pulse_start = start_time(d, p.start, p.pulse_period);
    p.pulse_offset = d.uniform(-1, 1);

    p.trap_rising = duration(d);
    p.trap_width = duration(d);
    p.trap_falling = duration(d);
    const double busy = p.trap_rising + p.trap_width + p.trap_falling;
    const int period_kind = d.pick(5);
    p.trap_period = period_kind == 0 ? inf : period_kind == 1 && busy > 0 ? busy : std::max(busy, 0.1) * d.uniform(1.1, 2);
    const double nperiods[] = {-1, -2.7, 0, 1, 2, 3, 5};
    p.trap_nperiod = nperiods[d.pick(7)];
    p.trap_start = start_time(d, p.start, p.trap_period);
    return p;
}

class Sampling : public Workspace {
protected:
    Outcome simulate(const Parameters& p, const std::vector<std::string>& extra = {})
    {
        p.init().write(path("in.txt"));
        std::vector<std::string> args = {"-f", "in.txt", "-r", "out.plt"};
        args.insert(args.end(), extra.begin(), extra.end());
        return quenmar(args);
    }

    Columns rows() { return columns(parse_result(read_file(path("out.plt")))); }

    // Checks every row away from the switches against the sources' meaning;
    // returns how many rows were checked.
    int check_rows_against_meaning(const Parameters& p)
    {
        const Columns c = rows();
        const std::vector<double> switches = switch_times(p);
        int checked = 0;
        for (std::size_t i = 0; i < c.time.size(); ++i) {
            const double t = c.time[i];
            if (near_any(switches, t)) continue;
            const Meaning m = meaning(p, t);
            const double tolerance = 1e-9 * std::max(1.0, std::fabs(t));
            EXPECT_NEAR(c.pulse_y[i], m.pulse_y, 1e-12) << "pulse.y at " << t;
            EXPECT_NEAR(c.pulse_T0[i], m.pulse_T0, tolerance) << "pulse.T0 at " << t;
            EXPECT_NEAR(c.trap_y[i], m.trap_y, 1e-9) << "trapezoid.y at " << t;
            EXPECT_NEAR(c.trap_T0[i], m.trap_T0, tolerance) << "trapezoid.T0 at " << t;
            EXPECT_EQ(c.counter[i], m.counter) << "trapezoid.counter at " << t;
            EXPECT_EQ(c.counter2[i], m.counter2) << "trapezoid.counter2 at " << t;
            if (::testing::Test::HasFailure()) return checked;
            ++checked;
        }
        return checked;
    }
};

std::string describe(const Parameters& p)
{
    std::ostringstream s;
    s.precision(17);
    s << "run [" << p.start << ", " << p.stop << "] step " << p.step << "; pulse period " << p.pulse_period
      << " width " << p.pulse_width << " start " << p.pulse_start << "; trapezoid " << p.trap_rising << "/"
      << p.trap_width << "/" << p.trap_falling << " period " << p.trap_period << " n " << p.trap_nperiod
      << " start " << p.trap_start;
    return s.str();
}

}  // namespace

class DrawnParameters : public Sampling, public ::testing::WithParamInterface<int> {};

TEST_P(DrawnParameters, EveryRowAwayFromEventsIsWhatTheSourcesAre)
{
    const Parameters p = drawn(GetParam());
    SCOPED_TRACE(describe(p));
    const Outcome run = simulate(p);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GT(check_rows_against_meaning(p), 4);
}

INSTANTIATE_TEST_SUITE_P(Seeded, DrawnParameters, ::testing::Range(0, 36));

// The pulse when-clause keeps firing once (t - start)/interval is large: one
// execution of clause 3 (event id 11) per instant.
TEST_F(Sampling, InstantsLateInALongRunStillFire)
{
    Parameters p;
    p.start = 4999.999;
    p.stop = 5000.0042;
    p.pulse_period = 0.001;
    p.pulse_start = 5000;
    p.trap_nperiod = 0;
    const Outcome run = simulate(p, {"-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t clause_runs = 0;
    for (std::size_t at = run.out.find("Executing event id:11\n"); at != std::string::npos;
         at = run.out.find("Executing event id:11\n", at + 1))
        ++clause_runs;
    EXPECT_EQ(clause_runs, 5u);
    check_rows_against_meaning(p);
}

// A falling edge a hair after the instant is an event of its own, not a
// second instant: the period is not restarted at every edge.
TEST_F(Sampling, AnEdgeJustAfterAnInstantDoesNotRestartThePeriod)
{
    Parameters p;
    p.pulse_width = 1e-9;
    const Outcome run = simulate(p);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LT(rows().time.size(), 1000u);
    check_rows_against_meaning(p);
}

// A trapezoid that starts with the run runs exactly its number of periods:
// three tops for three periods.
TEST_F(Sampling, TrapezoidStartingWithTheRunRunsItsNumberOfPeriods)
{
    for (double n : {1.0, 3.0}) {
        Parameters p;
        p.trap_start = 0;
        p.trap_nperiod = n;
        p.stop = 6;
        SCOPED_TRACE(n);
        ASSERT_EQ(simulate(p).status, 0);
        const Columns c = rows();
        int tops = 0;
        bool high = false;
        for (double y : c.trap_y) {
            const bool now = y == p.trap_offset + p.trap_amplitude;
            if (now && !high) ++tops;
            high = now;
        }
        EXPECT_EQ(tops, n);
        check_rows_against_meaning(p);
    }
}

// A pulse that started before the run is in the period its start time
// gives: the period that began at -0.3 is high on [0, 0.2).
TEST_F(Sampling, PulseStartedBeforeTheRunIsInItsPeriod)
{
    Parameters p;
    p.pulse_start = -1.3;
    p.trap_start = -2.9;
    p.trap_nperiod = 5;
    ASSERT_EQ(simulate(p).status, 0);
    const Columns c = rows();
    int high_rows = 0;
    for (std::size_t i = 0; i < c.time.size(); ++i) {
        if (c.time[i] > 0 && c.time[i] < 0.19) {
            EXPECT_EQ(c.pulse_y[i], 1.0) << c.time[i];
            EXPECT_DOUBLE_EQ(c.pulse_T0[i], -0.3) << c.time[i];
            ++high_rows;
        }
    }
    EXPECT_GE(high_rows, 18);
    check_rows_against_meaning(p);
}

// A pulse of no width never leaves its offset, in any period; one of full
// width stays high from its start on; an infinite period has one instant.
TEST_F(Sampling, DegenerateWidthsAndPeriods)
{
    struct Case {
        const char* what;
        double pulse_width, pulse_period, trap_period, trap_rising, trap_width, trap_falling;
    };
    const Case cases[] = {
        {"no pulse width", 0, 1, 1.2, 0.2, 0.4, 0.2},
        {"full pulse width", 100, 1, 1.2, 0.2, 0.4, 0.2},
        {"no width of an infinite period", 0, inf, 1.2, 0.2, 0.4, 0.2},
        {"infinite periods", 30, inf, inf, 0.2, 0.4, 0.2},
        {"a trapezoid of jumps", 50, 1, 1.2, 0, 0.4, 0},
        {"a trapezoid without a top", 50, 1, 1.2, 0.3, 0, 0.3},
        {"a trapezoid of no duration", 50, 1, 1.2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Parameters p;
        p.pulse_start = 0.3;
        p.pulse_width = c.pulse_width;
        p.pulse_period = c.pulse_period;
        p.trap_period = c.trap_period;
        p.trap_rising = c.trap_rising;
        p.trap_width = c.trap_width;
        p.trap_falling = c.trap_falling;
        SCOPED_TRACE(c.what);
        ASSERT_EQ(simulate(p).status, 0);
        const Columns columns = rows();
        for (std::size_t i = 0; i < columns.time.size(); ++i) {
            EXPECT_FALSE(std::isnan(columns.trap_y[i])) << columns.time[i];
            if (c.pulse_width == 0) {
                EXPECT_EQ(columns.pulse_y[i], p.pulse_offset) << columns.time[i];
            } else if (c.pulse_width == 100 && columns.time[i] > p.pulse_start) {
                EXPECT_EQ(columns.pulse_y[i], p.pulse_offset + p.pulse_amplitude) << columns.time[i];
            }
        }
        check_rows_against_meaning(p);
    }
}

// The Euler loop handles no events, but it starts each source in the period
// that its instants up to the run's start give, an instant on the start
// included, just as the DAE loop's start event leaves it.
TEST_F(Sampling, EulerStartsSourcesInTheirPeriods)
{
    struct Case {
        const char* what;
        double start, pulse_start, pulse_period, trap_start, trap_period, trap_nperiod;
        double pulse_T0, trap_T0, counter, counter2;
    };
    const Case cases[] = {
        {"instants before and on the start", 0, -1, 0.5, -1, 0.5, 5, 0, 0, 2, 3},
        {"an instant on the start by rounding", 0, -0.3, 0.1, -0.3, 0.1, 5, 0, 0, 1, 2},
        {"sources that start with the run", 0.25, 0.25, 1, 0.25, 1.2, 3, 0.25, 0.25, 2, 3},
        {"infinite periods that start with the run", 0.5, 0.5, inf, 0.5, inf, 3, 0.5, 0.5, 2, 3},
        {"the instant on the start ends the periods", 0, 0, 1, -1, 0.5, 2, 0, 0, 0, 0},
        {"instants only before the start", 0, -1.3, 1, -2.9, 1.2, 5, -0.3, -0.5, 2, 3},
        {"instants only after the start", 0, 0.1, 1, 0.05, 1.2, 3, 0.1, 0.05, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parameters p;
        p.start = c.start;
        p.stop = c.start + 0.15;
        p.pulse_start = c.pulse_start;
        p.pulse_period = c.pulse_period;
        p.trap_start = c.trap_start;
        p.trap_period = c.trap_period;
        p.trap_nperiod = c.trap_nperiod;

        // The DAE loop: the values its start event leaves, in the last row at the start.
        ASSERT_EQ(simulate(p).status, 0);
        const Columns dae = rows();
        std::size_t after_start_event = 0;
        while (after_start_event + 1 < dae.time.size() && dae.time[after_start_event + 1] == c.start)
            ++after_start_event;

        InitFile f = p.init();
        f.method_line = "\"euler\"";
        f.write(path("in.txt"));
        ASSERT_EQ(quenmar({"-f", "in.txt", "-r", "out.plt"}).status, 0);
        const Columns euler = rows();
        ASSERT_FALSE(euler.time.empty());
        for (std::size_t i = 0; i < euler.time.size(); ++i) {
            EXPECT_DOUBLE_EQ(euler.pulse_T0[i], c.pulse_T0) << euler.time[i];
            EXPECT_DOUBLE_EQ(euler.trap_T0[i], c.trap_T0) << euler.time[i];
            EXPECT_EQ(euler.counter[i], c.counter) << euler.time[i];
            EXPECT_EQ(euler.counter2[i], c.counter2) << euler.time[i];
            EXPECT_EQ(euler.pulse_T0[i], dae.pulse_T0[after_start_event]) << euler.time[i];
            EXPECT_EQ(euler.trap_T0[i], dae.trap_T0[after_start_event]) << euler.time[i];
            EXPECT_EQ(euler.counter[i], dae.counter[after_start_event]) << euler.time[i];
            EXPECT_EQ(euler.counter2[i], dae.counter2[after_start_event]) << euler.time[i];
        }
    }
}
