// Inputs that once made a run go on for ever: each must end within a few
// seconds (the time limit turns a hang into a failure), with a correct result
// where the input makes sense and a clear error otherwise.
#include <cmath>
#include <limits>

#include "e2e_support.h"

using namespace e2e;

namespace {

class EveryRunEnds : public Workspace {
protected:
    void SetUp() override
    {
        Workspace::SetUp();
        time_limit = 10;
    }

    Outcome run(const InitFile& init)
    {
        init.write(path("in.txt"));
        std::filesystem::remove(path("res.plt"));
        const Outcome ran = quenmar({"-f", "in.txt", "-r", "res.plt"});
        EXPECT_NE(ran.status, stopped_by_time_limit) << "no end within " << time_limit << " seconds";
        result = parse_result(read_file(path("res.plt")));
        return ran;
    }

    // The values of one variable at the rows whose times lie in (from, to).
    std::vector<double> values_between(const std::string& name, double from, double to) const
    {
        std::vector<double> values;
        if (const DataSet* set = result.find(name))
            for (const auto& [t, v] : set->points)
                if (t > from && t < to) values.push_back(v);
        return values;
    }

    // Row times never go backwards.
    void expect_times_in_order() const
    {
        const DataSet* time = result.find("time");
        ASSERT_NE(time, nullptr);
        for (std::size_t i = 1; i < time->points.size(); ++i)
            EXPECT_LE(time->points[i - 1].first, time->points[i].first) << "row " << i;
    }

    ResultFile result;
};

std::string exact(double v)
{
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

// A trapezoid period so long that the sampling functions' values fall into
// the subnormal range: the root search must still end, and the run covers
// the whole span with the trapezoid between its offset and its top.
TEST_F(EveryRunEnds, HugeSamplingIntervalsEndTheRootSearch)
{
    for (const double period : {1e305, 5e307, 1e308, std::numeric_limits<double>::max()}) {
        SCOPED_TRACE("trapezoid.period " + exact(period));
        InitFile init;
        init.method_line = "\"dassl\"";
        init.values["trapezoid.period"] = exact(period);
        const Outcome ran = run(init);
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        const DataSet* time = result.find("time");
        ASSERT_NE(time, nullptr);
        ASSERT_FALSE(time->points.empty());
        EXPECT_EQ(time->points.back().first, 5.0);
        expect_times_in_order();
        // The offset 0.5 before the start at 0.5, never below it or above
        // the top 2.5 afterwards.
        for (double v : values_between("trapezoid.y", 0.0, 0.49)) EXPECT_EQ(v, 0.5);
        for (double v : values_between("trapezoid.y", 0.49, 5.0)) {
            EXPECT_GE(v, 0.5 - 1e-9);
            EXPECT_LE(v, 2.5 + 1e-9);
        }
    }
}

// Start times so close to 0 that the integrator's smallest step underflows.
// They are start times like any other: the run covers the span, its rows go
// forward in time and the pulse is right.
TEST_F(EveryRunEnds, StartTimesNearZeroRunLikeAnyOther)
{
    for (const double start : {1e-140, 1e-300, 1e-309, 1e-310, -1e-310, 5e-324}) {
        SCOPED_TRACE("start " + exact(start));
        InitFile init;
        init.method_line = "\"dassl\"";
        init.start = start;
        init.stop = 2;
        const Outcome ran = run(init);
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        const DataSet* time = result.find("time");
        ASSERT_NE(time, nullptr);
        ASSERT_FALSE(time->points.empty());
        EXPECT_EQ(time->points.front().first, start);
        EXPECT_EQ(time->points.back().first, 2.0);
        expect_times_in_order();
        // High for the first half of each period of 1.
        for (const auto& [from, to, level] : {std::tuple{0.01, 0.49, 1.0}, {0.51, 0.99, 0.0}, {1.01, 1.49, 1.0}}) {
            const std::vector<double> y = values_between("pulse.y", from, to);
            EXPECT_GT(y.size(), 10u) << from;
            for (double v : y) EXPECT_EQ(v, level) << from;
        }
    }
}

// An Euler step that rounds away between start and stop: 0.9999999999999999
// plus the step is 1.0, and 1.0 plus the step is 1.0 again.
TEST_F(EveryRunEnds, AnEulerStepThatStopsMovingTheTimeEndsTheRun)
{
    InitFile init;
    init.start = 0.9999999999999999;
    init.stop = 1.0000000000000002;
    init.step = 1.1102230246251565e-16;
    const Outcome ran = run(init);
    EXPECT_EQ(ran.status, 255);
    EXPECT_EQ(ran.err, "Error, the step size 1.11022e-16 is too small to advance the time at 1; simulation stopped.\n");
    EXPECT_EQ(ran.out, "");
    // The rows so far are kept: the one step that moved the time.
    const DataSet* time = result.find("time");
    ASSERT_NE(time, nullptr);
    ASSERT_EQ(time->points.size(), 1u);
    EXPECT_EQ(time->points[0].first, 1.0);
}

// A device that never ends a line is no init file.
TEST_F(EveryRunEnds, AnInitFileThatNeverEndsALineIsRefused)
{
    const Outcome ran = quenmar({"-f", "/dev/zero", "-r", "res.plt"});
    EXPECT_NE(ran.status, stopped_by_time_limit);
    EXPECT_EQ(ran.status, 255);
    EXPECT_EQ(ran.err, "Error, init file /dev/zero has a line longer than 1048576 characters.\n");
    EXPECT_FALSE(std::filesystem::exists(path("res.plt")));
}

}  // namespace
