// Tests of the initial value computation on the real model record: which
// variables are free, the order of the search vector, the method choice, the
// simplex run that leaves the record at its final point, and the reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "model_fixture.h"
#include "simulation_init.h"

namespace {

// Fixed flags in the record's order: state, derivative, 7 algebraics, 16
// parameters.
constexpr int FLAG_COUNT = 25;
constexpr int FIRST_PARAMETER_FLAG = 9;

struct FreeVariables {
    FreeVariables(bool free_state, std::vector<int> free_parameters)
        : state(free_state), parameters(std::move(free_parameters))
    {
    }
    bool state;
    std::vector<int> parameters;
};

class Initialization : public fixture::ModelRecord {
protected:
    void TearDown() override
    {
        sim_verbose = 0;
        fixture::ModelRecord::TearDown();
    }

    // Points the record at a flag table that frees the given variables.
    void free_variables(const FreeVariables& free)
    {
        std::memset(flags, 1, sizeof flags);
        // Derivative and algebraic flags are not consulted: make them free
        // so that a wrong offset would show.
        for (int k = 1; k < FIRST_PARAMETER_FLAG; ++k) flags[k] = 0;
        if (free.state) flags[0] = 0;
        for (int j : free.parameters) flags[FIRST_PARAMETER_FLAG + j] = 0;
        data->initFixed = flags;
    }

    // Marks the algebraics and residuals so that any model evaluation shows.
    void mark_model_values()
    {
        for (long_int i = 0; i < data->algebraicCount; ++i) data->algebraics[i] = -777.0;
        for (long_int i = 0; i < data->initialResidualCount; ++i) data->initialResiduals[i] = -777.0;
    }

    bool model_values_untouched() const
    {
        for (long_int i = 0; i < data->algebraicCount; ++i)
            if (data->algebraics[i] != -777.0) return false;
        for (long_int i = 0; i < data->initialResidualCount; ++i)
            if (data->initialResiduals[i] != -777.0) return false;
        return true;
    }

    // The record holds the model evaluated at its own states and parameters.
    void expect_consistent_record()
    {
        for (long_int i = 0; i < data->initialResidualCount; ++i)
            EXPECT_EQ(data->initialResiduals[i], 0.0) << "residual " << i;
        EXPECT_EQ(alg(fixture::PULSE_T_WIDTH), par(fixture::PULSE_PERIOD) * par(fixture::PULSE_WIDTH) / 100);
        EXPECT_EQ(data->statesDerivatives[0], std::sin(data->time * 628.318530717));
    }

    char flags[FLAG_COUNT] = {};
};

struct Captured {
    int result;
    std::string out;
    std::string err;
};

template <class F>
Captured capture(F run)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = run();
    std::fflush(stdout);
    std::fflush(stderr);
    Captured c{result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return c;
}

long count_lines_starting(const std::string& text, const std::string& prefix)
{
    long count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, prefix.size(), prefix) == 0) ++count;
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return count;
}

// ---------------------------------------------------------------------------
// The model's own flags fix everything: nothing is computed, whatever the
// method name.

TEST_F(Initialization, AllFixedReturnsAtOnceForAnyMethodName)
{
    const char* const methods[] = {nullptr, "simplex", "newuoa", "Simplex", "bogus", ""};
    for (const char* method : methods) {
        mark_model_values();
        data->states[0] = 0.25;
        Captured c = capture([&] { return initialize(method); });
        EXPECT_EQ(c.result, 0) << (method ? method : "(null)");
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, "");
        EXPECT_TRUE(model_values_untouched());
        EXPECT_EQ(data->states[0], 0.25);
    }
}

TEST_F(Initialization, VerboseListsTheStatesOnly)
{
    sim_verbose = LOG_EVENTS;
    mark_model_values();
    Captured all_fixed = capture([] { return initialize(nullptr); });
    EXPECT_EQ(all_fixed.result, 0);
    EXPECT_EQ(all_fixed.out, "fixed attribute for states:\n$dummy(fixed=true)\nNo initial values to calculate\n");
    EXPECT_TRUE(model_values_untouched());

    // Only a parameter free: the listing still shows the state, now fixed,
    // and the unknown method is refused after it.
    free_variables({false, {fixture::PULSE_WIDTH}});
    Captured refused = capture([] { return initialize("Simplex"); });
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.out, "fixed attribute for states:\n$dummy(fixed=true)\n");
    free_variables({true, {}});
    Captured listed = capture([] { return initialize("bogus"); });
    EXPECT_EQ(listed.out, "fixed attribute for states:\n$dummy(fixed=false)\n");
}

// ---------------------------------------------------------------------------
// The objective writes the search vector back in flag order and evaluates
// the model there.

TEST_F(Initialization, LeastSquareWritesFreeStatesThenFreeParameters)
{
    struct Case {
        const char* name;
        FreeVariables free;
        std::vector<double> z;
    };
    const std::vector<Case> cases = {
        {"StateOnly", {true, {}}, {0.125}},
        {"ParametersOnly", {false, {fixture::PULSE_PERIOD, fixture::TRAP_T_FALLING}}, {4.0, 2.5}},
        {"StateAndParameters", {true, {fixture::PULSE_WIDTH, fixture::PULSE_PERIOD, fixture::TRAP_WIDTH}},
         {-3.0, 25.0, 8.0, 1.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        free_variables(c.free);
        data->states[0] = 0.75;
        const std::vector<double> parameters(data->parameters, data->parameters + data->parameterCount);
        mark_model_values();

        std::vector<double> z = c.z;
        long_int nz = static_cast<long_int>(z.size());
        double f = -1.0;
        leastSquare(&nz, z.data(), &f);

        std::size_t next = 0;
        EXPECT_EQ(data->states[0], c.free.state ? c.z[next++] : 0.75);
        for (long_int j = 0; j < data->parameterCount; ++j) {
            bool is_free = false;
            for (int k : c.free.parameters) is_free = is_free || k == j;
            EXPECT_EQ(data->parameters[j], is_free ? c.z[next++] : parameters[j]) << "parameter " << j;
        }
        EXPECT_EQ(next, c.z.size());
        EXPECT_EQ(f, 0.0);
        expect_consistent_record();
        EXPECT_EQ(z, c.z);
    }
}

TEST_F(Initialization, LeastSquareReportsEveryValueWhenVerbose)
{
    free_variables({true, {}});
    std::vector<double> z = {1.0};
    long_int nz = 1;
    double f = -1.0;
    Captured quiet = capture([&] {
        leastSquare(&nz, z.data(), &f);
        return 0;
    });
    EXPECT_EQ(quiet.out, "");
    sim_verbose = LOG_NONLIN_SYS;
    Captured verbose = capture([&] {
        leastSquare(&nz, z.data(), &f);
        leastSquare(&nz, z.data(), &f);
        return 0;
    });
    EXPECT_EQ(verbose.out, "initial residual: 0\ninitial residual: 0\n");
}

// ---------------------------------------------------------------------------
// The simplex method on the model: the objective is zero everywhere, so the
// simplex reflects and contracts in every cycle and needs two test intervals
// of 6000 cycles. The highest vertex is always the first (ties), so it
// closes in on the centroid of the others, start + step / nz, where the
// record ends.

TEST_F(Initialization, SimplexLeavesTheRecordAtTheFinalPoint)
{
    struct Case {
        const char* method;
        FreeVariables free;
    };
    const Case cases[] = {
        {nullptr, {true, {}}},
        {"simplex", {false, {fixture::TRAP_WIDTH}}},
        {"simplex", {true, {fixture::PULSE_WIDTH, fixture::TRAP_OFFSET}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method ? c.method : "(null)");
        free_variables(c.free);
        data->states[0] = 0.3;
        std::vector<double> start = {0.3};
        if (!c.free.state) start.clear();
        for (int j : c.free.parameters) start.push_back(data->parameters[j]);
        mark_model_values();

        Captured run = capture([&] { return initialize(c.method); });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        expect_consistent_record();
        const double shift = 0.5 / static_cast<double>(start.size());
        std::size_t next = 0;
        if (c.free.state) {
            EXPECT_NEAR(data->states[0], start[next++] + shift, 1e-12);
        }
        for (int j : c.free.parameters) EXPECT_NEAR(data->parameters[j], start[next++] + shift, 1e-12) << j;
    }
}

TEST_F(Initialization, VerboseSimplexRunShowsEveryEvaluationAndTheReports)
{
    sim_verbose = LOG_EVENTS;
    struct Case {
        FreeVariables free;
        long nz;
    };
    const Case cases[] = {{{true, {}}, 1}, {{true, {fixture::PULSE_AMPLITUDE}}, 2}};
    for (const Case& c : cases) {
        free_variables(c.free);
        Captured run = capture([] { return initialize("simplex"); });
        EXPECT_EQ(run.result, 0);
        const long evaluations = (c.nz + 1) + 4 * 6000 + 2;
        EXPECT_EQ(count_lines_starting(run.out, "initial residual: "), evaluations) << c.nz;
        EXPECT_NE(run.out.find(" Progress Report every 100 function evaluations\n"), std::string::npos);
        EXPECT_EQ(count_lines_starting(run.out, " EVIDENCE OF CONVERGENCE"), 2);
        EXPECT_NE(run.out.find(" Minimum found after" + std::to_string(evaluations) + " function evaluations\n"),
                  std::string::npos);
        EXPECT_EQ(run.err, "");
    }
}

// ---------------------------------------------------------------------------
// Refusals.

TEST_F(Initialization, UnknownMethodIsRefusedWithoutMinimizing)
{
    const char* const methods[] = {"Simplex", "NEWUOA", "", "simplex "};
    for (const char* method : methods) {
        free_variables({true, {fixture::PULSE_WIDTH}});
        data->states[0] = 0.3;
        const double width = par(fixture::PULSE_WIDTH);
        mark_model_values();
        Captured c = capture([&] { return initialize(method); });
        EXPECT_EQ(c.result, -1) << method;
        EXPECT_EQ(c.err, std::string("unrecognized option -im ") + method +
                             "\ncurrent options are: simplex or newuoa\n");
        EXPECT_EQ(c.out, "");
        EXPECT_TRUE(model_values_untouched());
        EXPECT_EQ(data->states[0], 0.3);
        EXPECT_EQ(par(fixture::PULSE_WIDTH), width);
    }
}

// ---------------------------------------------------------------------------
// The NEWUOA method: the record ends at the point the minimizer returns,
// evaluated once more after its own last evaluation.

TEST_F(Initialization, NewuoaLeavesTheRecordAtTheReturnedPoint)
{
    const std::vector<FreeVariables> cases = {{true, {}}, {true, {fixture::TRAP_OFFSET, fixture::PULSE_OFFSET}}};
    for (const FreeVariables& free : cases) {
        free_variables(free);
        data->states[0] = 0.3;
        mark_model_values();
        Captured run = capture([] { return initialize("newuoa"); });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        expect_consistent_record();
    }
}

// Verbose: one "initial residual" line per evaluation, NEWUOA's count of
// function values plus the adapter's own, and the record holds the X of
// NEWUOA's final report.
TEST_F(Initialization, VerboseNewuoaRunEvaluatesOnceMoreAtTheEnd)
{
    sim_verbose = LOG_EVENTS;
    free_variables({true, {}});
    data->states[0] = 0.3;
    Captured run = capture([] { return initialize("newuoa"); });
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");

    const std::string count_label = "At the return from NEWUOA     Number of function values =";
    const std::size_t at = run.out.find(count_label);
    ASSERT_NE(at, std::string::npos) << run.out;
    const long function_values = std::stol(run.out.substr(at + count_label.size(), 6));
    EXPECT_EQ(count_lines_starting(run.out, "initial residual: "), function_values + 1);

    const std::string x_label = "The corresponding X is:\n";
    const std::size_t x_at = run.out.find(x_label, at);
    ASSERT_NE(x_at, std::string::npos) << run.out;
    const double x = std::stod(run.out.substr(x_at + x_label.size(), 17));
    EXPECT_NEAR(data->states[0], x, 1e-6 * (1.0 + std::fabs(x)));
    // The extra evaluation comes after NEWUOA's last report.
    EXPECT_EQ(run.out.rfind("initial residual: "), run.out.find("initial residual: ", x_at));
    expect_consistent_record();
}

// A fixed parameter that is not a number makes the objective NaN at every
// point, which passes the minimizers' convergence tests: both methods end,
// and the initialization fails with the report.
TEST_F(Initialization, NaNObjectiveFailsTheInitialization)
{
    for (const char* method : {"simplex", "newuoa"}) {
        SCOPED_TRACE(method);
        free_variables({true, {}});
        par(fixture::PULSE_PERIOD) = std::numeric_limits<double>::quiet_NaN();
        Captured run = capture([&] { return initialize(method); });
        EXPECT_NE(run.result, 0);
        EXPECT_EQ(run.err,
                  "Error in initialization. System of initial equations are not consistent.\n"
                  "(Least Square function value is nan)\n");
        EXPECT_EQ(run.out.rfind("residual[0] = nan\n", 0), 0u) << run.out;
    }
}

TEST_F(Initialization, SimplexWithoutVariablesIsAnError)
{
    long_int nz = 0;
    double z[1] = {0.0};
    Captured c = capture([&] { return simplex_initialization(nz, z); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Error in initialization. Number of initial values to calculate < 1\n");
}

// ---------------------------------------------------------------------------
// The consistency report.

TEST_F(Initialization, InconsistentSystemIsReportedButNotFatal)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double f;
        std::vector<double> residuals;
        const char* err;
        const char* out;
        int result;
    };
    const Case cases[] = {
        {"Inconsistent", 0.0025, {0.05, 1e-6, -2e-6, 0.0},
         "Error in initialization. System of initial equations are not consistent.\n"
         "(Least Square function value is 0.0025)\n",
         "residual[0] = 0.05\nresidual[2] = -2e-06\n", 0},
        {"AtTheBound", 1e-5, {0.003, 0.0, 0.0, 0.0}, "", "", 0},
        {"JustAbove", 1.0000001e-5, {-1e-6, 1e-6, 0.0, 0.0},
         "Error in initialization. System of initial equations are not consistent.\n"
         "(Least Square function value is 1e-05)\n",
         "", 0},
        {"Infinite", std::numeric_limits<double>::infinity(), {0.0, 0.0, 0.0, 1e300},
         "Error in initialization. System of initial equations are not consistent.\n"
         "(Least Square function value is inf)\n",
         "residual[3] = 1e+300\n", 0},
        // Not a number: reported the same way, and a failure.
        {"NotANumber", nan, {0.0, nan, 0.05, 0.0},
         "Error in initialization. System of initial equations are not consistent.\n"
         "(Least Square function value is nan)\n",
         "residual[1] = nan\nresidual[2] = 0.05\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (long_int i = 0; i < data->initialResidualCount; ++i) data->initialResiduals[i] = c.residuals[i];
        Captured report = capture([&] { return reportResidualValue(c.f); });
        EXPECT_EQ(report.result, c.result);
        EXPECT_EQ(report.err, c.err);
        EXPECT_EQ(report.out, c.out);
    }
}

}  // namespace
