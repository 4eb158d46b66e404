// Sampling periods that once made a run go on for ever, or for half an hour
// before it failed: negative, negative and tiny, zero or no number, below the
// time resolution, tiny and positive; for each source, started before, at
// and after the run's start, over a long and three short spans. Every run ends
// within a few seconds (the time limit turns a hang into a failure) with a
// clear status and message:
// - a period that is not a positive number is a sampling that never fires:
//   the run goes through, and no event of that sampling leaves a row;
// - instants more than the result table can hold rows for are refused before
//   the run, in one line, and the old result is kept;
// - instants closer together than the loop can tell apart end the run at the
//   first of them with the error of events that pile up, the rows so far
//   written;
// - a tiny period that the table can hold runs, each instant on its own.
// Then the rows of a run that starts just after 0 never go back in time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>

#include "e2e_support.h"

using namespace e2e;

namespace {

std::string exact(double v)
{
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

// A console text or file as a failure shows it: its start only, so that the
// endless output of a run that went wrong cannot fill the memory.
std::string opening(const std::string& text)
{
    constexpr std::size_t shown_bytes = 2000;
    return text.size() <= shown_bytes ? text : text.substr(0, shown_bytes) + "...";
}

// Whether a console text is the expected one, shown by its opening if not.
::testing::AssertionResult text_is(const std::string& seen, const std::string& expected)
{
    if (seen == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the text is \"" << opening(seen) << "\" (" << seen.size()
                                         << " bytes), not \"" << expected << "\"";
}

// The last value of a column; NaN, which equals nothing, for a column
// without rows.
double last(const std::vector<double>& column)
{
    return column.empty() ? std::nan("") : column.back();
}

// A number as the result file holds it: 16 significant digits.
double as_stored(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.16g", v);
    return std::strtod(text, nullptr);
}

// A number as the program's console shows it: six significant digits.
std::string shown(double v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

struct Span {
    const char* name;
    double start, stop;
};

const Span long_span{"0 to 5", 0.0, 5.0};
const Span nanosecond{"0.5 to 0.5 + 1.05e-9", 0.5, 0.5 + 1.05e-9};
const Span short_span{"0.5 to 0.5 + 2.5e-12", 0.5, 0.5 + 2.5e-12};
const Span span_at_zero{"0 to 1e-133", 0.0, 1e-133};

enum class Placement { before, at, after };

// The source's start: 2.09 before the run's start (a figure of the issue
// this table comes from), at it, or some 31 % into the span (a share that
// puts no instant of the table's periods near the stop).
double source_start(Placement where, const Span& span)
{
    switch (where) {
    case Placement::before: return span.start - 2.09;
    case Placement::at: return span.start;
    case Placement::after: break;
    }
    return span.start + 0.3137 * (span.stop - span.start);
}

const char* placement_name(Placement where)
{
    switch (where) {
    case Placement::before: return "started before the run";
    case Placement::at: return "started at the run's start";
    case Placement::after: break;
    }
    return "started after the run's start";
}

enum class Expect { never_fires, refused, piles_up, runs };

class SamplingPeriods : public Workspace {
protected:
    void SetUp() override
    {
        Workspace::SetUp();
        time_limit = 20;
    }

    // The source under test has the period and start; the other source
    // starts far beyond the stop, so that every event of the run is one of
    // the source under test.
    static InitFile init_file(const std::string& source, const std::string& period, double start, const Span& span)
    {
        const std::string other = source == "pulse" ? "trapezoid" : "pulse";
        InitFile init;
        init.method_line = "\"dassl\"";
        init.start = span.start;
        init.stop = span.stop;
        init.values[source + ".period"] = period;
        init.values[source + ".startTime"] = exact(start);
        init.values[other + ".startTime"] = "1e9";
        return init;
    }

    Outcome run(const InitFile& init)
    {
        init.write(path("in.txt"));
        const Outcome ran = quenmar({"-f", "in.txt", "-r", "res.plt"});
        EXPECT_NE(ran.status, stopped_by_time_limit) << "no end within " << time_limit << " seconds";
        return ran;
    }

    // The columns of the result file. No case of these tables makes one of
    // more than a few MiB; a larger one (a run that stored rows for ever)
    // fails the case unread.
    Columns result_columns() const
    {
        constexpr std::uintmax_t most_bytes = std::uintmax_t{64} << 20;
        std::error_code missing;
        const std::uintmax_t bytes = std::filesystem::file_size(path("res.plt"), missing);
        if (!missing && bytes > most_bytes) {
            ADD_FAILURE() << "a result file of " << bytes << " bytes";
            return {};
        }
        return columns(parse_result(read_file(path("res.plt"))));
    }

    // Rows from the start on, never back in time.
    static void expect_times_in_order(const Columns& c, double start)
    {
        ASSERT_FALSE(c.time.empty());
        EXPECT_EQ(c.time.front(), start);
        const auto back = std::adjacent_find(c.time.begin(), c.time.end(), std::greater<double>());
        if (back != c.time.end())
            ADD_FAILURE() << "row " << back - c.time.begin() + 1 << " goes back from " << *back << " to "
                          << *(back + 1);
    }

    // Every row of the column holds the value.
    static void expect_throughout(const std::vector<double>& column, double value, const char* name)
    {
        const auto other = std::find_if(column.begin(), column.end(), [value](double v) { return v != value; });
        if (other != column.end())
            ADD_FAILURE() << name << " is " << *other << " in row " << other - column.begin() << ", not " << value;
    }

    // ... and up to the stop: a root just before it is handled, and its
    // tiny step may end beyond it; so does the first tiny step of a span
    // shorter than that.
    static void expect_the_whole_span(const Columns& c, const Span& span)
    {
        expect_times_in_order(c, span.start);
        EXPECT_GE(last(c.time), span.stop);
    }
};

// The instants start + k·period, k >= 0, that lie inside the span by more
// than the rounding of the times (1e-14 here): those the run handles as
// roots, each setting the period start of its own.
long instants_inside(double start, double period, const Span& span)
{
    const double after = span.start + 1e-14;
    long count = 0;
    for (double k = std::max(0.0, std::floor((after - start) / period) - 2);; ++k) {
        const double at = k == 0 ? start : start + k * period;
        if (at >= span.stop) break;
        if (at > after) ++count;
    }
    return count;
}

// The trapezoid's counter and counter2 after `instants` instants of its
// sampling with 3 periods: each instant with counter2 not 0 starts a period.
std::pair<double, double> counters_after(double instants)
{
    double counter = 3, counter2 = 3;
    for (int k = 0; k < instants && k < 5; ++k) {
        if (counter2 == 0) break;
        counter2 = counter;
        counter = std::max(counter - 1, 0.0);
    }
    return {counter, counter2};
}

TEST_F(SamplingPeriods, EveryRunEndsWithAClearStatusAndMessage)
{
    struct Kind {
        std::string period;
        Expect on_long, on_nanosecond, on_short, at_zero;
    };
    const Kind kinds[] = {
        // Not a positive number.
        {"-0.37", Expect::never_fires, Expect::never_fires, Expect::never_fires, Expect::never_fires},
        {"-2.3e-54", Expect::never_fires, Expect::never_fires, Expect::never_fires, Expect::never_fires},
        {"-9e-16", Expect::never_fires, Expect::never_fires, Expect::never_fires, Expect::never_fires},
        {"0", Expect::never_fires, Expect::never_fires, Expect::never_fires, Expect::never_fires},
        {"nan", Expect::never_fires, Expect::never_fires, Expect::never_fires, Expect::never_fires},
        {"-inf", Expect::never_fires, Expect::never_fires, Expect::never_fires, Expect::never_fires},
        // Below the time resolution: the span of 2.5e-12 holds some 4e7 of
        // these instants (1e-140: 2.5e128), the one at zero 1e7 at most.
        {"6.03049430233683e-20", Expect::refused, Expect::refused, Expect::piles_up, Expect::piles_up},
        {"5.9e-20", Expect::refused, Expect::refused, Expect::piles_up, Expect::piles_up},
        {"6.1e-20", Expect::refused, Expect::refused, Expect::piles_up, Expect::piles_up},
        {"1e-140", Expect::refused, Expect::refused, Expect::refused, Expect::piles_up},
        // Tiny, and told apart everywhere in the short spans.
        {"1e-12", Expect::refused, Expect::runs, Expect::runs, Expect::runs},
        {"8e-10", Expect::refused, Expect::runs, Expect::runs, Expect::runs},
    };
    const std::pair<const Span*, Expect Kind::*> spans[] = {{&long_span, &Kind::on_long},
                                                            {&nanosecond, &Kind::on_nanosecond},
                                                            {&short_span, &Kind::on_short},
                                                            {&span_at_zero, &Kind::at_zero}};

    for (const std::string source : {"pulse", "trapezoid"})
        for (const Kind& kind : kinds)
            for (const auto& [span, expected] : spans)
                for (const Placement where : {Placement::before, Placement::at, Placement::after}) {
                    const double start = source_start(where, *span);
                    const double period = std::strtod(kind.period.c_str(), nullptr);
                    // A span longer than the first tiny step past its start.
                    const bool resolved = span->stop - span->start > 1e-12;
                    SCOPED_TRACE(source + ".period " + kind.period + ", " + placement_name(where) + ", span " +
                                 span->name);
                    // An old result that a refusal must leave as it was.
                    std::ofstream(path("res.plt")) << "old result\n";
                    const Outcome ran = run(init_file(source, kind.period, start, *span));

                    switch (kind.*expected) {
                    case Expect::refused: {
                        const double events = (span->stop - std::max(span->start, start)) / period;
                        EXPECT_EQ(ran.status, 1);
                        EXPECT_TRUE(text_is(ran.err, "Error, " + source + ".period = " + shown(period) + " gives " +
                                                         shown(events) +
                                                         " sampling events from the start to the stop time, more "
                                                         "than the result can hold (214748364 rows); simulation "
                                                         "not started.\n"));
                        EXPECT_TRUE(text_is(ran.out, ""));
                        EXPECT_TRUE(text_is(read_file(path("res.plt")), "old result\n"));
                        break;
                    }
                    case Expect::piles_up: {
                        EXPECT_EQ(ran.status, 1);
                        EXPECT_TRUE(text_is(ran.err, "Error, events at time " + shown(span->start) +
                                                         " follow each other without the time advancing; "
                                                         "simulation stopped.\n"));
                        EXPECT_TRUE(text_is(ran.out, "\n"));
                        // Stopped at once: the rows of the start and of at
                        // most a few roots.
                        const Columns c = result_columns();
                        expect_times_in_order(c, span->start);
                        EXPECT_LT(c.time.size(), 40u);
                        break;
                    }
                    case Expect::never_fires: {
                        EXPECT_EQ(ran.status, 0) << opening(ran.err);
                        EXPECT_TRUE(text_is(ran.err, ""));
                        EXPECT_TRUE(text_is(ran.out, ""));
                        const Columns c = result_columns();
                        expect_the_whole_span(c, *span);
                        if (resolved) {
                            EXPECT_EQ(last(c.time), span->stop);
                        }
                        // The period start and counters keep their start
                        // values; the pulse never goes high.
                        if (source == "pulse") {
                            expect_throughout(c.pulse_T0, as_stored(start), "pulse.T0");
                            expect_throughout(c.pulse_y, 0.0, "pulse.y");
                        } else {
                            expect_throughout(c.trap_T0, as_stored(start), "trapezoid.T0");
                            expect_throughout(c.counter, 3.0, "trapezoid.counter");
                            expect_throughout(c.counter2, 3.0, "trapezoid.counter2");
                        }
                        // No row for the sampling: the grid points, the rows
                        // of the start, and those of the source's own
                        // relations (its start, the ends of its phases).
                        const double grid = std::floor((span->stop - span->start) / 0.01) + 2;
                        EXPECT_LE(static_cast<double>(c.time.size()), grid + 40);
                        break;
                    }
                    case Expect::runs: {
                        EXPECT_EQ(ran.status, 0) << opening(ran.err);
                        EXPECT_TRUE(text_is(ran.err, ""));
                        // An empty line when the events of a root ended
                        // beyond the stop.
                        EXPECT_TRUE(ran.out == "" || ran.out == "\n") << opening(ran.out);
                        const Columns c = result_columns();
                        expect_the_whole_span(c, *span);
                        if (!resolved) break;
                        // Each instant inside the span starts a pulse period
                        // of its own (the first row holds the period start
                        // from before); the trapezoid counts its three
                        // periods down over all its instants up to the stop,
                        // those before the run included.
                        if (source == "pulse") {
                            std::set<double> starts;
                            for (double T0 : c.pulse_T0)
                                if (T0 > span->start + 1e-14 && T0 != c.pulse_T0.front()) starts.insert(T0);
                            EXPECT_EQ(static_cast<long>(starts.size()), instants_inside(start, period, *span));
                        } else {
                            const double all = start < span->stop ? std::floor((span->stop - start) / period) + 1 : 0;
                            const auto [counter, counter2] = counters_after(all);
                            EXPECT_EQ(last(c.counter), counter);
                            EXPECT_EQ(last(c.counter2), counter2);
                        }
                        break;
                    }
                    }
                }
}

// A run that starts just after 0 with the trapezoid starting between the
// run's start and the end of the first tiny step: the integrator's root
// search there tried the time 0, where the pulse's start relation is exactly
// zero, reported a root at 0, before the run's start, and the rows went back
// to it.
TEST_F(SamplingPeriods, RowsNeverGoBackInTime)
{
    struct Case {
        double start;
        std::string trapezoid_start;
    };
    const Case cases[] = {{1e-140, "5e-101"}, {1e-200, "1e-120"}, {1e-300, "1e-250"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + exact(c.start) + ", trapezoid.startTime " + c.trapezoid_start);
        InitFile init;
        init.method_line = "\"dassl\"";
        init.start = c.start;
        init.values["trapezoid.startTime"] = c.trapezoid_start;
        const Outcome ran = run(init);
        ASSERT_EQ(ran.status, 0) << opening(ran.err);
        EXPECT_TRUE(text_is(ran.err, ""));
        const Columns columns_of_run = result_columns();
        expect_times_in_order(columns_of_run, c.start);
        EXPECT_EQ(last(columns_of_run.time), 5.0);
    }
}

}  // namespace
