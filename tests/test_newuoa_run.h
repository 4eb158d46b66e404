// Test support for whole NEWUOA minimizations: the objective NEWUOA sees
// forwards to the current test's function and records every call; a minimization
// returns the final point, the calls, the printed output and the workspace.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "newuoa.h"

namespace newuoa_test {

using Objective = std::function<double(const std::vector<double>&)>;

struct Call {
    std::vector<double> x;
    double f;
};

inline Objective& current_objective()
{
    static Objective f;
    return f;
}

inline std::vector<Call>& recorded_calls()
{
    static std::vector<Call> calls;
    return calls;
}

inline void recording_objective(std::int32_t* n, double* x, double* f)
{
    Call call{std::vector<double>(x, x + *n), 0.0};
    call.f = current_objective()(call.x);
    *f = call.f;
    recorded_calls().push_back(call);
}

struct Settings {
    std::int32_t npt = 0;  // 0: 2N + 1
    double rhobeg = 0.5;
    double rhoend = 1e-6;
    std::int32_t iprint = 0;
    std::int32_t maxfun = 10000;
};

struct Minimization {
    std::vector<double> x;
    std::vector<Call> calls;
    std::string output;
    std::vector<double> w;
};

// Minimizes f from x0; the workspace starts as NaN so that a read before a
// write shows.
inline Minimization minimize(const Objective& f, std::vector<double> x0, Settings s)
{
    std::int32_t n = static_cast<std::int32_t>(x0.size());
    std::int32_t npt = s.npt != 0 ? s.npt : 2 * n + 1;
    const long size = std::max<long>(1, (static_cast<long>(npt) + 13) * (npt + n) + 3L * n * (n + 3) / 2);
    Minimization run;
    run.x = std::move(x0);
    run.w.assign(static_cast<size_t>(size), std::numeric_limits<double>::quiet_NaN());
    current_objective() = f;
    recorded_calls().clear();
    testing::internal::CaptureStdout();
    NEWUOA(&n, &npt, run.x.data(), &s.rhobeg, &s.rhoend, &s.iprint, &s.maxfun, run.w.data(), recording_objective);
    std::fflush(stdout);
    run.output = testing::internal::GetCapturedStdout();
    run.calls = recorded_calls();
    return run;
}

// The first call with the least value (NaN values never count).
inline const Call* best_call(const std::vector<Call>& calls, size_t first_calls)
{
    const Call* best = nullptr;
    for (size_t i = 0; i < first_calls && i < calls.size(); ++i) {
        if (std::isnan(calls[i].f)) continue;
        if (best == nullptr || calls[i].f < best->f) best = &calls[i];
    }
    return best;
}

}  // namespace newuoa_test
