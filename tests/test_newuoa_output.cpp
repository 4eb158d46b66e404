// Tests of NEWUOA's printed reports, byte for byte, for IPRINT = 0 to 3:
// short runs whose whole output is written out by hand (three-digit
// exponents, which drop the exponent letter, and value lists over more than
// one line), and a complete small minimization whose expected output is
// composed from the calls it made and the reductions of RHO.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_newuoa_run.h"

namespace {

using newuoa_test::Call;
using newuoa_test::minimize;
using newuoa_test::Minimization;
using newuoa_test::Settings;

// One evaluation, then the budget stop: values near 1e-120 print with
// three-digit exponents.
TEST(NewuoaOutput, BudgetStopAfterOneEvaluation)
{
    const auto tiny = [](const std::vector<double>& x) {
        double s = 1.0;
        for (double c : x) s += c;
        return 1e-120 * s;
    };
    const std::string six_values = "     5.000000E-01   2.500000E-01  -1.250000E-01   2.000000E+00   3.000000E+00\n"
                                   "    -4.000000E+00\n";
    const std::string five_values = "     5.000000E-01   2.500000E-01  -1.250000E-01   2.000000E+00   3.000000E+00\n";
    const std::string budget = "\n    Return from NEWUOA because CALFUN has been called MAXFUN times.\n";
    const std::string six_final = "\n    At the return from NEWUOA     Number of function values =     1\n"
                                  "    Least value of F =  2.625000000000000-120         The corresponding X is:\n" +
                                  six_values;
    const std::string five_final = "\n    At the return from NEWUOA     Number of function values =     1\n"
                                   "    Least value of F =  6.625000000000000-120         The corresponding X is:\n" +
                                   five_values;
    struct Case {
        std::vector<double> x0;
        std::int32_t iprint;
        std::string expected;
    };
    const std::vector<double> six = {0.5, 0.25, -0.125, 2.0, 3.0, -4.0};
    const std::vector<double> five = {0.5, 0.25, -0.125, 2.0, 3.0};
    const std::vector<Case> cases = {
        {six, 0, ""},
        {six, 1, budget + six_final},
        {six, 2, budget + six_final},
        {six, 3,
         "\n    Function number     1    F =  2.6250000000-120    The corresponding X is:\n" + six_values + budget +
             six_final},
        {five, 3,
         "\n    Function number     1    F =  6.6250000000-120    The corresponding X is:\n" + five_values + budget +
             five_final},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x0.size() << " variables, IPRINT = " << c.iprint);
        const Minimization run = minimize(tiny, c.x0, Settings{0, 0.5, 0.1, c.iprint, 1});
        EXPECT_EQ(run.output, c.expected);
    }
}

// ------------------------------------------------- a complete minimization

// The rows in their layouts, for values whose exponents have two digits.
std::string format(const char* layout, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, layout, value);
    return text;
}

std::string value_lines(const std::vector<double>& x)
{
    std::string s;
    for (size_t i = 0; i < x.size(); ++i) {
        if (i % 5 == 0) s += "  ";
        s += format("%15.6E", x[i]);
        if (i % 5 == 4 || i + 1 == x.size()) s += "\n";
    }
    return s;
}

std::string function_row(size_t nf, const Call& call)
{
    char number[16];
    std::snprintf(number, sizeof number, "%6zu", nf);
    return "\n    Function number" + std::string(number) + "    F =" + format("%18.10E", call.f) +
           "    The corresponding X is:\n" + value_lines(call.x);
}

std::string least_value_rows(const Call& best)
{
    return "    Least value of F =" + format("%23.15E", best.f) + "         The corresponding X is:\n" +
           value_lines(best.x);
}

std::string count_text(size_t nf)
{
    char number[16];
    std::snprintf(number, sizeof number, "%6zu", nf);
    return number;
}

struct Reduction {
    const char* rho;  // the printed field
    size_t nf;        // evaluations made when RHO was reduced (as this
                      // implementation runs; kept as a regression guard)
};

// The expected report of a run from its calls and its reductions of RHO.
std::string expected_report(const std::vector<Call>& calls, const std::vector<Reduction>& reductions,
                            std::int32_t iprint)
{
    std::string out;
    size_t next = 0;
    for (size_t nf = 1; nf <= calls.size(); ++nf) {
        if (iprint == 3) out += function_row(nf, calls[nf - 1]);
        while (next < reductions.size() && reductions[next].nf == nf) {
            if (iprint >= 3) out += "\n";
            if (iprint >= 2) {
                out += "\n    New RHO =" + std::string(reductions[next].rho) + "     Number of function values =" +
                       count_text(nf) + "\n";
                out += least_value_rows(*newuoa_test::best_call(calls, nf));
            }
            ++next;
        }
    }
    if (iprint >= 1) {
        out += "\n    At the return from NEWUOA     Number of function values =" + count_text(calls.size()) + "\n";
        out += least_value_rows(*newuoa_test::best_call(calls, calls.size()));
    }
    return out;
}

double bowl(const std::vector<double>& x)
{
    return (x[0] - 1.0) * (x[0] - 1.0) + 2.0 * (x[1] + 0.5) * (x[1] + 0.5) + 0.5 * x[0] * x[1];
}

// RHOBEG = 0.5 and RHOEND = 1e-3: RHO falls to 0.05 (a tenth, as RHO/RHOEND
// exceeds 250), then to sqrt(50) RHOEND, then to RHOEND. With RHOBEG =
// RHOEND there is no reduction.
TEST(NewuoaOutput, CompleteMinimization)
{
    struct Case {
        double rhobeg, rhoend;
        std::vector<Reduction> reductions;
    };
    const std::vector<Case> cases = {
        {0.5, 1e-3, {{" 5.0000E-02", 9}, {" 7.0711E-03", 13}, {" 1.0000E-03", 17}}},
        {0.1, 0.1, {}},
    };
    for (const Case& c : cases) {
        for (std::int32_t iprint = 0; iprint <= 3; ++iprint) {
            SCOPED_TRACE(testing::Message() << "RHOBEG " << c.rhobeg << ", IPRINT = " << iprint);
            const Minimization run = minimize(bowl, {0.3, 0.4}, Settings{0, c.rhobeg, c.rhoend, iprint, 1000});
            EXPECT_EQ(run.output, expected_report(run.calls, c.reductions, iprint));
        }
    }
}

}  // namespace
