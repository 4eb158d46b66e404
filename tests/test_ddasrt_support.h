// Shared fixtures of the integrator's tests: one DDASRT problem with its own
// work arrays, and capture of what the routines print on standard output.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ddasrt.h"
#include "long_int.h"

// Everything DDASRT prints while `action` runs.
inline std::string printed_by(const std::function<void()>& action)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// One problem: sizes, options, tolerances and the caller-owned arrays, with
// work arrays of exactly the required length for a dense matrix.
struct Integration {
    long_int neq;
    long_int ng;
    DDASRT_RES res;
    DDASRT_G g;
    DDASRT_JAC jac = nullptr;
    double t = 0.0;
    std::vector<double> y, yprime;
    long_int info[15] = {};
    std::vector<double> rtol{1e-6}, atol{1e-6};
    long_int idid = 0;
    std::vector<double> rwork;
    std::vector<long_int> iwork;
    std::vector<long_int> jroot;
    long_int lrw, liw;
    double* rpar = nullptr;

    Integration(long_int equations, DDASRT_RES residual, long_int roots = 0, DDASRT_G root_functions = nullptr,
                long_int extra_real_work = 0)
        : neq(equations), ng(roots), res(residual), g(root_functions), y(equations), yprime(equations),
          rwork(50 + 9 * equations + equations * equations + 3 * roots + extra_real_work),
          iwork(20 + equations), jroot(roots > 0 ? roots : 1, -7)
    {
        lrw = static_cast<long_int>(rwork.size());
        liw = static_cast<long_int>(iwork.size());
    }

    // Scalar tolerances.
    void tolerances(double relative, double absolute)
    {
        rtol.assign(1, relative);
        atol.assign(1, absolute);
    }

    long_int call(double tout)
    {
        DDASRT(res, &neq, &t, y.data(), yprime.data(), &tout, info, rtol.data(), atol.data(), &idid, rwork.data(),
               &lrw, iwork.data(), &liw, rpar, nullptr, jac, g, &ng, jroot.data());
        return idid;
    }

    // Calls continued with INFO(1) = 1 until T reaches `tout` (IDID 2 or 3)
    // or an error or root stops them.
    long_int integrate_to(double tout)
    {
        for (;;) {
            call(tout);
            if (idid < 0 || idid == 4 || idid == 2 || idid == 3) return idid;
            info[0] = 1;
        }
    }

    long_int steps() const { return iwork[10]; }
    long_int residual_evaluations() const { return iwork[11]; }
    long_int matrix_evaluations() const { return iwork[12]; }
    long_int root_function_evaluations() const { return iwork[15]; }
    double tn() const { return rwork[3]; }
    double next_step() const { return rwork[2]; }
};
