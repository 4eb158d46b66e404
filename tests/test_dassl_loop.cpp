// The DAE loop driven in-process, for the settings an init file cannot give:
// the tolerance, a free start value with an unknown initialization method,
// and tolerances the integrator refuses.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "model_fixture.h"
#include "result_sink.h"
#include "solver_dasrt.h"
#include "solver_euler.h"

using namespace fixture;

namespace {
constexpr double K = 628.318530717;
}

class DasslLoop : public ModelRecord {
protected:
    void SetUp() override
    {
        ModelRecord::SetUp();
        deinitializeEventData();  // the loop owns the event data
        result_path = std::filesystem::temp_directory_path() /
                      ("quenmar_loop_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                       std::to_string(getpid()) + ".plt");
    }
    void TearDown() override
    {
        std::filesystem::remove(result_path);
        ModelRecord::TearDown();
    }

    // A run to stop with the tolerance, an initialization method when one is
    // named, and a table that cannot grow beyond rows_allowed when that is
    // not negative.
    int run(double tolerance, double stop, const char* init_method = nullptr, std::int64_t rows_allowed = -1)
    {
        RunRequest settings = loop_settings(stop, 0.01, tolerance);
        if (init_method) {
            settings.init_method_given = true;
            settings.init_method = init_method;
        }
        data->lastEmitTime = settings.start;
        data->emitRequested = 0;
        PlotFileSink sink(result_path.string());
        sink.rows_before_growth_fails_for_tests = rows_allowed;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = run_on_record(settings, data, sink);
        fflush(stdout);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        file = e2e::parse_result(e2e::read_file(result_path));
        return status;
    }

    double worst_dummy_error() const
    {
        const e2e::DataSet* dummy = file.find("$dummy");
        double worst = 0;
        for (const auto& [t, v] : dummy->points) worst = std::max(worst, std::fabs(v - (1 - std::cos(K * t)) / K));
        return worst;
    }

    std::filesystem::path result_path;
    std::string out, err;
    e2e::ResultFile file;
};

TEST_F(DasslLoop, RunToleranceBoundsTheError)
{
    ASSERT_EQ(run(1e-10, 0.2), 0) << err;
    EXPECT_LT(worst_dummy_error(), 5e-9);
}

TEST_F(DasslLoop, ToleranceZeroMeansTheLooserDefault)
{
    ASSERT_EQ(run(0, 0.2), 0) << err;
    EXPECT_GT(worst_dummy_error(), 5e-8);
    EXPECT_LT(worst_dummy_error(), 1e-4);
}

TEST_F(DasslLoop, FailedInitializationStillWritesTheResult)
{
    static const char one_free_parameter[25] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    data->initFixed = one_free_parameter;
    EXPECT_EQ(run(1e-10, 0.2, "bogus"), 0);
    EXPECT_EQ(out, "Error in initialization. Storing results and exiting.\n\n");
    EXPECT_EQ(err, "unrecognized option -im bogus\ncurrent options are: simplex or newuoa\n");
    ASSERT_NE(file.find("time"), nullptr);
    EXPECT_GE(file.find("time")->points.size(), 1u);
}

TEST_F(DasslLoop, IntegratorFailureEndsWithTheTwoErrorLines)
{
    // Tolerances far below what doubles resolve break the first step.
    EXPECT_EQ(run(1e-300, 0.2), 1);
    const std::string ending = "\nError, simulation stopped at time: 0\nResult written to file.\n";
    ASSERT_GT(err.size(), ending.size());
    EXPECT_EQ(err.substr(err.size() - ending.size()), ending) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;  // the integrator's reason first
    ASSERT_NE(file.find("time"), nullptr);
    EXPECT_GE(file.find("time")->points.size(), 1u);
}

// A table that cannot grow (the store's growth made to fail once it holds a
// given number of rows) must never cost rows silently: whichever row is
// refused (an event's, a grid point's or the end row), the run ends with its
// error and status 1, and every row stored before it is written.
TEST_F(DasslLoop, ARowThatCannotBeStoredEndsTheRunWithTheRowsSoFar)
{
    const auto fresh_run = [this](std::int64_t rows_allowed) {
        data->time = 0;
        data->states[0] = 0;
        return run(1e-10, 0.3, nullptr, rows_allowed);
    };
    ASSERT_EQ(fresh_run(-1), 0) << err;
    const std::vector<std::pair<double, double>> all_rows = file.find("time")->points;
    std::size_t rows_at_start = 0;
    while (rows_at_start < all_rows.size() && all_rows[rows_at_start].first == 0) ++rows_at_start;
    ASSERT_GT(all_rows.size(), rows_at_start + 30);

    // Without room for the start point the run cannot begin.
    EXPECT_EQ(fresh_run(static_cast<std::int64_t>(rows_at_start) - 1), -1);
    EXPECT_NE(out.find("Error, not enough space to save data"), std::string::npos) << out;

    for (std::size_t allowed = rows_at_start; allowed < all_rows.size(); ++allowed) {
        SCOPED_TRACE("room for " + std::to_string(allowed) + " of " + std::to_string(all_rows.size()) + " rows");
        EXPECT_EQ(fresh_run(static_cast<std::int64_t>(allowed)), 1);
        EXPECT_NE(err.find("Error, the result table cannot store the row at time "), std::string::npos) << err;
        ASSERT_NE(file.find("time"), nullptr);
        const std::vector<std::pair<double, double>> kept = file.find("time")->points;
        using Rows = std::vector<std::pair<double, double>>;
        EXPECT_EQ(kept, Rows(all_rows.begin(), all_rows.begin() + static_cast<std::ptrdiff_t>(allowed)));
    }
}

// Current size of the process's address space, from /proc.
long long address_space_bytes()
{
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    statm >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

using DasslLoopDeathTest = DasslLoop;

// The table grows when a run needs more rows than planned, so the loop
// reserves only the grid and a margin up front: a run whose rows fit in the
// memory it may use is not refused for a reservation several times larger.
TEST_F(DasslLoopDeathTest, TheReservationFitsWhereTheRowsFit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address space limit cannot coexist with the sanitizer's shadow memory";
#endif
    const auto run_under_limit = [this] {
        // 250 000 grid points of 10 doubles: 20 MB of rows, five times that
        // would be 100 MB.
        RunRequest settings = loop_settings(0.5, 0, 1e-10);
        settings.outputSteps = 250000;
        PlotFileSink sink(result_path.string());
        const long long limit = address_space_bytes() + (64LL << 20);
        const rlimit as_limit = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_AS, &as_limit) != 0) std::exit(11);
        const int status = run_on_record(settings, data, sink);
        std::fprintf(stderr, "status %d, %ld rows\n", status, static_cast<long>(sink.rows()));
        std::exit(status == 0 && sink.rows() > 250000 ? 0 : 12);
    };
    EXPECT_EXIT(run_under_limit(), ::testing::ExitedWithCode(0), "^status 0, [0-9]+ rows\n$");
}

// The Euler loop keeps the same promise: a refused row ends the run with
// status 1 and the rows so far.
TEST_F(DasslLoop, TheEulerLoopAlsoEndsWhenARowCannotBeStored)
{
    RunRequest settings = loop_settings(1, 0.01, 1e-10);
    settings.method = "euler";
    PlotFileSink sink(result_path.string());
    sink.rows_before_growth_fails_for_tests = 40;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_on_record(settings, data, sink);
    testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Error, the result table cannot store the row at time 0.41; simulation stopped.\n");
    file = e2e::parse_result(e2e::read_file(result_path));
    ASSERT_NE(file.find("time"), nullptr);
    EXPECT_EQ(file.find("time")->points.size(), 40u);
}
