// A problem solved after others gives what it gives in a process of its own.
//
// DDASRT, NELMEAD and NEWUOA keep their working variables in static storage,
// and a library that runs many simulations in one process relies on none of
// them carrying anything from one problem into the next. Each test here first
// solves problems A chosen to leave those variables in unusual states (a root
// search that stopped moving its bracket, a failed start-up, a failed step,
// tolerances raised, illegal input on a continuation call, minimizations
// ended by convergence, by a failed quadratic fit or by the budget), then a
// different problem B, and compares everything B produced, bit for bit, with
// B solved by a fresh process: this program run again with only the worker
// test, FreshProblemWorker.Solve, which solves the problem that
// QUENMAR_FRESH_PROBLEM names and writes its record to QUENMAR_FRESH_OUTPUT.
//
// The problems B are chosen so that a carried-over variable would show: B's
// start-up meets residual failures before any factorisation (a singular
// factorisation left over from A would be counted instead), B has a root
// function whose search stops moving its bracket (a pass count left over
// would end it early, a left-over Illinois bookkeeping would move it
// differently); one Nelder–Mead problem B counts its evaluations and cycles
// against its budget and test interval, another passes its first
// convergence test (a passed test left over would end it there); one NEWUOA
// problem B ends by its budget inside the initial interpolation set (a
// complete set left over would return the point from an unset XOPT), another
// counts a stalled model at its first test (two counts left over from A
// would replace the model there).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nelmead.h"
#include "newuoa.h"
#include "test_ddasrt_support.h"

namespace {

// ---------------------------------------------------------------------------
// A record of everything a problem produced: one line per value, doubles as
// their bit patterns (and, for reading, their value), printed text escaped.
class Record {
public:
    void number(const std::string& label, double value)
    {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        char text[64];
        std::snprintf(text, sizeof text, "%016llx %.17g", static_cast<unsigned long long>(bits), value);
        line(label, text);
    }
    void numbers(const std::string& label, const double* values, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) number(label + "(" + std::to_string(i + 1) + ")", values[i]);
    }
    void numbers(const std::string& label, const std::vector<double>& values)
    {
        numbers(label, values.data(), values.size());
    }
    void integer(const std::string& label, long long value) { line(label, std::to_string(value)); }
    void integers(const std::string& label, const long_int* values, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) integer(label + "(" + std::to_string(i + 1) + ")", values[i]);
    }
    void integers(const std::string& label, const std::vector<long_int>& values)
    {
        integers(label, values.data(), values.size());
    }
    void text(const std::string& label, const std::string& printed)
    {
        std::string escaped;
        for (char c : printed) {
            if (c == '\n') escaped += "\\n";
            else if (c == '\\') escaped += "\\\\";
            else escaped += c;
        }
        line(label, "\"" + escaped + "\"");
    }
    const std::string& str() const { return lines_; }

private:
    void line(const std::string& label, const std::string& value) { lines_ += label + " = " + value + "\n"; }
    std::string lines_;
};

// ---------------------------------------------------------------------------
// DDASRT.

const double tiny = 5e-324;  // the smallest subnormal: secant steps underflow

// y' = 1 from y(0) = 0: y = t.
int ramp(double*, double*, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = yprime[0] - 1.0;
    return 0;
}

// A root function of subnormal values that changes sign at y = 0.37: the
// secant step underflows, no pass moves the bracket, and the search ends
// after its limit of such passes.
int subnormal_crossing(long_int*, double*, double* y, long_int*, double* gout, double*, long_int*)
{
    gout[0] = y[0] < 0.37 ? -tiny : tiny;
    return 0;
}

int zero_residual(double*, double*, double*, double* delta, long_int*, double*, long_int*)
{
    for (int i = 0; i < 2; ++i) delta[i] = 0.0;
    return 0;
}

int decay(double*, double* y, double* yprime, double* delta, long_int*, double*, long_int*)
{
    delta[0] = yprime[0] + y[0];
    return 0;
}

// Problem B: the semi-explicit DAE y1' = −y1, 0 = y2 − y1², whose residual
// fails (IRES = −1) at its first four calls, all made by the start-up before
// any iteration matrix is formed.
long_int b_residual_calls = 0;

int failing_then_semi_explicit(double*, double* y, double* yprime, double* delta, long_int* ires, double*,
                               long_int*)
{
    ++b_residual_calls;
    delta[0] = yprime[0] + y[0];
    delta[1] = y[1] - y[0] * y[0];
    if (b_residual_calls <= 4) *ires = -1;
    return 0;
}

// B's root functions: y1 = 0.5, a subnormal crossing at t = 0.3 and y2 = 0.1.
int b_roots(long_int*, double* t, double* y, long_int*, double* gout, double*, long_int*)
{
    gout[0] = y[0] - 0.5;
    gout[1] = *t < 0.3 ? -tiny : tiny;
    gout[2] = y[1] - 0.1;
    return 0;
}

void record_return(Record& r, const Integration& p, long_int call, const std::string& printed)
{
    const std::string at = "call " + std::to_string(call) + " ";
    r.integer(at + "IDID", p.idid);
    r.number(at + "T", p.t);
    r.numbers(at + "Y", p.y);
    r.numbers(at + "YPRIME", p.yprime);
    r.integers(at + "INFO", p.info, 15);
    r.integers(at + "JROOT", p.jroot);
    r.numbers(at + "RTOL", p.rtol);
    r.numbers(at + "ATOL", p.atol);
    r.numbers(at + "RWORK", p.rwork);
    r.integers(at + "IWORK", p.iwork);
    r.text(at + "printed", printed);
}

// B from a consistent Y with YPRIME = 0 (the start-up computes YPRIME), to
// TOUT = 0.25, 0.5, ..., 2, every root returned and the run continued.
std::string ddasrt_problem_b()
{
    b_residual_calls = 0;
    Integration p(2, failing_then_semi_explicit, 3, b_roots);
    p.y = {1.0, 1.0};
    p.yprime = {0.0, 0.0};
    p.tolerances(1e-7, 1e-9);
    p.info[10] = 1;
    Record r;
    long_int calls = 0;
    for (int k = 1; k <= 8; ++k) {
        const double tout = 0.25 * k;
        for (;;) {
            const std::string printed = printed_by([&] { p.call(tout); });
            record_return(r, p, ++calls, printed);
            if (p.idid < 0 || calls > 200) return r.str();
            p.info[0] = 1;
            if (p.idid == 3) break;
        }
    }
    r.integer("residual calls", b_residual_calls);
    return r.str();
}

// ---------------------------------------------------------------------------
// NELMEAD.

std::function<double(const std::vector<double>&)> nelmead_objective;
std::vector<double> nelmead_calls;  // every point evaluated, then its value

void nelmead_function(std::int32_t* count, double* point, double* value)
{
    const std::vector<double> x(point, point + *count);
    *value = nelmead_objective(x);
    nelmead_calls.insert(nelmead_calls.end(), x.begin(), x.end());
    nelmead_calls.push_back(*value);
}

struct NelmeadRun {
    std::vector<double> p, step, var;
    double func = std::numeric_limits<double>::quiet_NaN();
    std::int32_t ifault = -1;
    std::string printed;
};

NelmeadRun nelmead(std::function<double(const std::vector<double>&)> f, std::vector<double> p,
                   std::vector<double> step, std::int32_t max, std::int32_t iprint, double stopcr, std::int32_t nloop,
                   std::int32_t iquad, double simp)
{
    nelmead_objective = std::move(f);
    nelmead_calls.clear();
    NelmeadRun run;
    run.p = std::move(p);
    run.step = std::move(step);
    run.var.assign(run.p.size(), -1.0);
    std::int32_t nop = static_cast<std::int32_t>(run.p.size());
    run.printed = printed_by([&] {
        NELMEAD(run.p.data(), run.step.data(), &nop, &run.func, &max, &iprint, &stopcr, &nloop, &iquad, &simp,
                run.var.data(), nelmead_function, &run.ifault);
    });
    return run;
}

double rosenbrock3(const std::vector<double>& x)
{
    return 100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1.0 - x[0]) * (1.0 - x[0]) +
           100.0 * (x[2] - x[1] * x[1]) * (x[2] - x[1] * x[1]) + (1.0 - x[1]) * (1.0 - x[1]);
}

// A bowl inside |x| < 1 and a deeper plateau outside: the quadratic fit sees
// negative curvature and the search restarts.
double bowl_in_a_pit(const std::vector<double>& x) { return std::fabs(x[0]) < 1.0 ? x[0] * x[0] : -10.0; }

double tilted_bowl(const std::vector<double>& x)
{
    const double u = x[0] - 0.3, v = x[1] + 1.1;
    return 2.0 * u * u + u * v + 1.5 * v * v + 0.25;
}

// B: two variables, the quadratic fit and every report printed.
std::string nelmead_problem_b()
{
    const NelmeadRun run = nelmead(tilted_bowl, {1.0, 1.0}, {0.4, -0.3}, 2000, 0, 1e-9, 3, 1, 1e-4);
    Record r;
    r.numbers("P", run.p);
    r.numbers("STEP", run.step);
    r.numbers("VAR", run.var);
    r.number("FUNC", run.func);
    r.integer("IFAULT", run.ifault);
    r.numbers("evaluations", nelmead_calls);
    r.text("printed", run.printed);
    return r.str();
}

double sum_of_squares(const std::vector<double>& x) { return x[0] * x[0] + x[1] * x[1]; }

// B whose first convergence test already passes (one cycle per test, a loose
// criterion, the mean of the values within it of 0): only the second,
// after one more cycle, ends the search. Progress lines every evaluation.
std::string nelmead_problem_b_quick()
{
    const NelmeadRun run = nelmead(sum_of_squares, {0.0, 0.0}, {1.0, 1.0}, 100, 1, 10.0, 1, 0, 0.0);
    Record r;
    r.numbers("P", run.p);
    r.number("FUNC", run.func);
    r.integer("IFAULT", run.ifault);
    r.numbers("evaluations", nelmead_calls);
    r.text("printed", run.printed);
    return r.str();
}

// ---------------------------------------------------------------------------
// NEWUOA.

std::function<double(const std::vector<double>&)> newuoa_objective;
std::vector<double> newuoa_calls;  // every point evaluated, then its value

void newuoa_function(std::int32_t* n, double* x, double* f)
{
    const std::vector<double> point(x, x + *n);
    *f = newuoa_objective(point);
    newuoa_calls.insert(newuoa_calls.end(), point.begin(), point.end());
    newuoa_calls.push_back(*f);
}

struct NewuoaRun {
    std::vector<double> x, w;
    std::string printed;
};

// The workspace starts as NaN, as in a caller's fresh allocation that no
// routine should read before writing.
NewuoaRun newuoa(std::function<double(const std::vector<double>&)> f, std::vector<double> x0, std::int32_t npt,
                 double rhobeg, double rhoend, std::int32_t iprint, std::int32_t maxfun)
{
    newuoa_objective = std::move(f);
    newuoa_calls.clear();
    std::int32_t n = static_cast<std::int32_t>(x0.size());
    NewuoaRun run;
    run.x = std::move(x0);
    run.w.assign(static_cast<std::size_t>((npt + 13) * (npt + n) + 3 * n * (n + 3) / 2),
                 std::numeric_limits<double>::quiet_NaN());
    run.printed = printed_by([&] {
        NEWUOA(&n, &npt, run.x.data(), &rhobeg, &rhoend, &iprint, &maxfun, run.w.data(), newuoa_function);
    });
    return run;
}

double rosenbrock(const std::vector<double>& x)
{
    return 100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1.0 - x[0]) * (1.0 - x[0]);
}

double quartic3(const std::vector<double>& x)
{
    double f = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double e = x[i] - 0.5 * static_cast<double>(i + 1);
        f += e * e + 0.1 * e * e * e * e;
    }
    return f + 0.3 * x[0] * x[2];
}

// A bowl whose values are rounded down to multiples of 1e-4: on its steps
// the model's gradient stays much larger than that of the least Frobenius
// norm interpolant, which NEWUOB counts (ITEST) towards replacing the model.
double terraced_bowl(const std::vector<double>& x)
{
    double f = 0.0;
    for (double c : x) f += std::floor(1e4 * (c - 0.3) * (c - 0.3)) / 1e4;
    return f;
}

std::string newuoa_record(const NewuoaRun& run)
{
    Record r;
    r.numbers("X", run.x);
    r.numbers("W", run.w);
    r.numbers("evaluations", newuoa_calls);
    r.text("printed", run.printed);
    return r.str();
}

// B: Rosenbrock's function to the end, with every new RHO printed.
std::string newuoa_problem_b() { return newuoa_record(newuoa(rosenbrock, {-1.2, 1.0}, 5, 0.5, 1e-7, 2, 5000)); }

// B on the terraced bowl from another start, where the first test of a
// stalled model already counts: it would replace the model had two counts
// been left over.
std::string newuoa_problem_b_terraced()
{
    return newuoa_record(newuoa(terraced_bowl, {2.0, 2.0}, 5, 0.5, 1e-6, 1, 5000));
}

// B ended by its budget inside the initial interpolation set.
std::string newuoa_problem_b_budget()
{
    return newuoa_record(newuoa(
        [](const std::vector<double>& x) { return (x[0] - 2.0) * (x[0] - 2.0) + 3.0 * (x[1] + 0.1) * (x[1] + 0.1); },
        {0.0, 0.0}, 5, 0.5, 1e-6, 1, 3));
}

// ---------------------------------------------------------------------------
// The fresh process.

const std::map<std::string, std::string (*)()>& problems_b()
{
    static const std::map<std::string, std::string (*)()> problems = {
        {"ddasrt", ddasrt_problem_b},
        {"nelmead", nelmead_problem_b},
        {"nelmead_quick", nelmead_problem_b_quick},
        {"newuoa", newuoa_problem_b},
        {"newuoa_budget", newuoa_problem_b_budget},
        {"newuoa_terraced", newuoa_problem_b_terraced},
    };
    return problems;
}

// The record of problem `name` as a process that solves nothing before it
// gives it (computed once per name).
std::string record_in_fresh_process(const std::string& name)
{
    static std::map<std::string, std::string> records;
    const auto known = records.find(name);
    if (known != records.end()) return known->second;

    char program[4096];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0) {
        ADD_FAILURE() << "cannot find this program to run it again";
        return "";
    }
    program[length] = '\0';
    const std::string output =
        testing::TempDir() + "fresh_problem_" + name + "_" + std::to_string(static_cast<long>(getpid())) + ".txt";
    std::remove(output.c_str());
    const std::string command = "QUENMAR_FRESH_PROBLEM='" + name + "' QUENMAR_FRESH_OUTPUT='" + output + "' '" +
                                program + "' --gtest_filter=FreshProblemWorker.Solve >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(output, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::remove(output.c_str());
    EXPECT_EQ(status, 0) << command;
    EXPECT_FALSE(content.str().empty()) << "no record from the fresh process: " << command;
    return records[name] = content.str();
}

}  // namespace

// The fresh process's side: runs only when QUENMAR_FRESH_PROBLEM is set.
TEST(FreshProblemWorker, Solve)
{
    const char* name = std::getenv("QUENMAR_FRESH_PROBLEM");
    const char* output = std::getenv("QUENMAR_FRESH_OUTPUT");
    if (name == nullptr || output == nullptr) GTEST_SKIP() << "the fresh process of the FreshProblem tests";
    const auto problem = problems_b().find(name);
    ASSERT_NE(problem, problems_b().end()) << name;
    const std::string record = problem->second();
    std::ofstream out(output, std::ios::binary);
    out << record;
    ASSERT_TRUE(out.good());
}

// The records of B are not empty and hold what the tests rely on.
TEST(FreshProblem, ProblemsBAreWhatTheTestsNeed)
{
    const std::string ddasrt = ddasrt_problem_b();
    EXPECT_NE(ddasrt.find("call 2 IDID = 4\n"), std::string::npos);      // the subnormal crossing ...
    EXPECT_NE(ddasrt.find("call 2 JROOT(2) = 1\n"), std::string::npos);  // ... is the first root
    EXPECT_NE(ddasrt.find("JROOT(1) = 1\n"), std::string::npos);         // the other two follow
    EXPECT_NE(ddasrt.find("JROOT(3) = 1\n"), std::string::npos);
    EXPECT_EQ(ddasrt.find("IDID = -"), std::string::npos);                // no failure
    EXPECT_NE(ddasrt.find("T = 4000000000000000 2\n"), std::string::npos);  // the run reached TOUT = 2
    const std::string nelmead = nelmead_problem_b();
    EXPECT_NE(nelmead.find("IFAULT = 0\n"), std::string::npos);
    EXPECT_NE(nelmead.find("Fitting quadratic surface"), std::string::npos);
    const std::string quick = nelmead_problem_b_quick();
    // Two passed tests, the first after the first cycle: nine evaluations.
    EXPECT_NE(quick.find("EVIDENCE OF CONVERGENCE"), quick.rfind("EVIDENCE OF CONVERGENCE")) << quick;
    EXPECT_EQ(nelmead_calls.size(), 9u * 3u);
    const std::string budget = newuoa_problem_b_budget();
    EXPECT_NE(budget.find("called MAXFUN times"), std::string::npos);
    EXPECT_EQ(newuoa_calls.size(), 3u * 3u);  // three points of two coordinates and their values
}

// DDASRT: after each kind of problem A, B as in a fresh process.
TEST(FreshProblem, DdasrtAfterOtherProblems)
{
    const std::string fresh = record_in_fresh_process("ddasrt");
    ASSERT_FALSE(fresh.empty());

    struct ProblemA {
        const char* name;
        std::function<void()> solve;
    };
    const ProblemA problems[] = {
        {"a root search whose passes stop moving the bracket",
         [] {
             Integration a(1, ramp, 1, subnormal_crossing);
             a.yprime = {1.0};
             a.tolerances(1e-8, 1e-8);
             printed_by([&] { a.integrate_to(1.0); });
             ASSERT_EQ(a.idid, 4);
             EXPECT_GT(a.root_function_evaluations(), 100);  // the search ran to its limit of passes
         }},
        {"a start-up that fails on a singular matrix",
         [] {
             Integration a(2, zero_residual);
             a.y = {1.0, 0.3};
             a.info[10] = 1;
             printed_by([&] { a.call(1.0); });
             ASSERT_EQ(a.idid, -12);
         }},
        {"a step that fails on a singular matrix",
         [] {
             Integration a(2, zero_residual);
             a.y = {1.0, 0.3};
             printed_by([&] { a.call(1.0); });
             ASSERT_EQ(a.idid, -8);
         }},
        {"tolerances too small for the machine precision",
         [] {
             Integration a(1, decay);
             a.y = {1.0};
             a.yprime = {-1.0};
             a.tolerances(1e-20, 0.0);
             printed_by([&] { a.call(1.0); });
             ASSERT_EQ(a.idid, -2);
         }},
        {"illegal input on a continuation call after a root",
         [] {
             Integration a(1, ramp, 1, subnormal_crossing);
             a.yprime = {1.0};
             a.info[2] = 1;
             printed_by([&] { a.integrate_to(1.0); });
             ASSERT_EQ(a.idid, 4);
             a.info[0] = 1;
             printed_by([&] { a.call(0.1); });  // TOUT behind T
             ASSERT_EQ(a.idid, -33);
         }},
    };
    for (const ProblemA& a : problems) {
        SCOPED_TRACE(a.name);
        a.solve();
        EXPECT_EQ(ddasrt_problem_b(), fresh);
    }
    // B after B.
    EXPECT_EQ(ddasrt_problem_b(), fresh);
}

// NELMEAD: after a larger problem that converged through a quadratic fit,
// after one whose fit failed and restarted until the budget ended it, and
// after one that the budget ended in its search.
TEST(FreshProblem, NelmeadAfterOtherProblems)
{
    const std::string fresh = record_in_fresh_process("nelmead");
    const std::string fresh_quick = record_in_fresh_process("nelmead_quick");
    ASSERT_FALSE(fresh.empty());
    ASSERT_FALSE(fresh_quick.empty());

    const NelmeadRun converged = nelmead(rosenbrock3, {-1.2, 1.0, 0.5}, {0.5, 0.5, 0.5}, 20000, -1, 1e-12, 4, 1, 1e-6);
    ASSERT_EQ(converged.ifault, 0);
    EXPECT_EQ(nelmead_problem_b(), fresh);
    nelmead(rosenbrock3, {-1.2, 1.0, 0.5}, {0.5, 0.5, 0.5}, 20000, -1, 1e-12, 4, 1, 1e-6);
    EXPECT_EQ(nelmead_problem_b_quick(), fresh_quick);

    const NelmeadRun restarted = nelmead(bowl_in_a_pit, {0.0}, {0.05}, 400, -1, 0.01, 1, 1, 0.9);
    ASSERT_EQ(restarted.ifault, 2);
    EXPECT_NE(restarted.printed.find("Search restarting"), std::string::npos);
    EXPECT_EQ(nelmead_problem_b(), fresh);
    nelmead(bowl_in_a_pit, {0.0}, {0.05}, 400, -1, 0.01, 1, 1, 0.9);
    EXPECT_EQ(nelmead_problem_b_quick(), fresh_quick);

    const NelmeadRun budget = nelmead(rosenbrock3, {-1.2, 1.0, 0.5}, {0.5, 0.5, 0.5}, 30, -1, 1e-12, 4, 0, 1e-6);
    ASSERT_EQ(budget.ifault, 1);
    EXPECT_EQ(nelmead_problem_b(), fresh);
    EXPECT_EQ(nelmead_problem_b_quick(), fresh_quick);  // after B
}

// NEWUOA: after a complete minimization of three variables with more
// points, and after one ended by its budget; B run to its end and B ended
// inside its initial interpolation set. Then B that counts a stalled model
// at once, after A ended by its budget with two such counts made.
TEST(FreshProblem, NewuoaAfterOtherProblems)
{
    const std::string fresh = record_in_fresh_process("newuoa");
    const std::string fresh_budget = record_in_fresh_process("newuoa_budget");
    ASSERT_FALSE(fresh.empty());
    ASSERT_FALSE(fresh_budget.empty());

    const auto complete_a = [] {
        const NewuoaRun a = newuoa(quartic3, {0.0, 0.0, 0.0}, 10, 0.8, 1e-8, 0, 5000);
        EXPECT_LT(std::fabs(a.x[0] - 0.5), 0.5);
    };
    const auto budget_a = [] { newuoa(quartic3, {1.0, 1.0, 1.0}, 7, 0.5, 1e-8, 0, 20); };

    complete_a();
    EXPECT_EQ(newuoa_problem_b(), fresh);
    complete_a();
    EXPECT_EQ(newuoa_problem_b_budget(), fresh_budget);
    budget_a();
    EXPECT_EQ(newuoa_problem_b(), fresh);
    budget_a();
    EXPECT_EQ(newuoa_problem_b_budget(), fresh_budget);

    // A ended by its budget two counts into a stalled model, then B on the
    // same function from another start.
    const std::string fresh_terraced = record_in_fresh_process("newuoa_terraced");
    ASSERT_FALSE(fresh_terraced.empty());
    newuoa(terraced_bowl, {1.0, 1.0}, 5, 0.5, 1e-6, 0, 19);
    EXPECT_EQ(newuoa_problem_b_terraced(), fresh_terraced);
}
