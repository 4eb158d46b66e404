// The DAE loop driven in-process, for the settings an init file cannot give:
// the tolerance, a free start value with an unknown initialization method,
// and tolerances the integrator refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "model_fixture.h"
#include "simulation_result.h"
#include "solver_dasrt.h"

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

    int run(double tolerance, double stop, std::vector<std::string> extra = {})
    {
        std::vector<std::string> words = {"Quenmar", "-r", result_path.string()};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        double start = 0, step = 0.01;
        long_int steps = static_cast<long_int>(stop / step);
        data->lastEmitTime = start;
        data->emitRequested = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = dassl_main(static_cast<int>(argv.size()), argv.data(), start, stop, step, steps, tolerance);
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
    EXPECT_EQ(run(1e-10, 0.2, {"-im", "bogus"}), 0);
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
