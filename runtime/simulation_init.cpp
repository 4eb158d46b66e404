// Consistent initial values: the states and parameters whose fixed flag is
// zero are varied by a derivative-free minimizer until the sum of squares of
// the model's initial residuals is least.
//
// initialize picks the free variables and the method; leastSquare is the
// objective both minimizers call, writing each trial point into the record
// and evaluating the model there; the adapters run a minimizer and leave the
// record at its final point; reportResidualValue reports an inconsistent
// initial system. The search vector holds the free states in index order,
// then the free parameters in index order.
#include "simulation_init.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "model_interface.h"
#include "nelmead.h"
#include "newuoa.h"
#include "dassl_helpers.h"

namespace {

// Flag table positions: states, derivatives, algebraics, then parameters.
bool state_is_fixed(const sim_DATA* data, long_int i) { return data->initFixed == nullptr || data->initFixed[i]; }

bool parameter_is_fixed(const sim_DATA* data, long_int j)
{
    return data->initFixed == nullptr || data->initFixed[2 * data->stateCount + data->algebraicCount + j];
}

}  // namespace

int initialize(const char* method)
{
    const char* name = method ? method : "simplex";
    sim_DATA* data = globalData;

    long_int nz = 0;
    for (long_int i = 0; i < data->stateCount; ++i)
        if (!state_is_fixed(data, i)) ++nz;
    for (long_int j = 0; j < data->parameterCount; ++j)
        if (!parameter_is_fixed(data, j)) ++nz;

    if (sim_verbose) {
        std::cout << "fixed attribute for states:" << std::endl;
        for (long_int i = 0; i < data->stateCount; ++i)
            std::cout << runModel->getName(&data->states[i])
                      << "(fixed=" << (state_is_fixed(data, i) ? "true" : "false")
                      << ")" << std::endl;
    }
    if (nz == 0) {
        if (sim_verbose) std::cout << "No initial values to calculate" << std::endl;
        return 0;
    }

    std::vector<double> z;
    z.reserve(static_cast<std::size_t>(nz));
    for (long_int i = 0; i < data->stateCount; ++i)
        if (!state_is_fixed(data, i)) z.push_back(data->states[i]);
    for (long_int j = 0; j < data->parameterCount; ++j)
        if (!parameter_is_fixed(data, j)) z.push_back(data->parameters[j]);

    if (std::strcmp(name, "simplex") == 0) return simplex_initialization(nz, z.data());
    if (std::strcmp(name, "newuoa") == 0) return newuoa_initialization(nz, z.data());
    std::cerr << "unrecognized option -im " << name << std::endl;
    std::cerr << "current options are: simplex or newuoa" << std::endl;
    return -1;
}

void leastSquare(long_int* /*nz*/, double* z, double* f)
{
    sim_DATA* data = globalData;
    long_int next = 0;
    for (long_int i = 0; i < data->stateCount; ++i)
        if (!state_is_fixed(data, i)) data->states[i] = z[next++];
    for (long_int j = 0; j < data->parameterCount; ++j)
        if (!parameter_is_fixed(data, j)) data->parameters[j] = z[next++];

    runModel->functionODE();
    runModel->functionDAE_output();
    runModel->functionDAE_output2();
    runModel->initial_residual();

    *f = 0.0;
    for (long_int i = 0; i < data->initialResidualCount; ++i)
        *f += data->initialResiduals[i] * data->initialResiduals[i];
    if (sim_verbose) std::cout << "initial residual: " << *f << std::endl;
}

// An inconsistent system is reported and the run goes on from the point
// found; an objective that is not a number (NaN passes every convergence test
// of the minimizers) is reported the same way and fails the initialization.
int reportResidualValue(double f)
{
    if (!(f <= 1e-5)) {
        const sim_DATA* data = globalData;
        std::cerr << "Error in initialization. System of initial equations are not consistent." << std::endl;
        std::cerr << "(Least Square function value is " << f << ")" << std::endl;
        for (long_int i = 0; i < data->initialResidualCount; ++i) {
            const double residual = data->initialResiduals[i];
            if (!(residual <= 1e-6 && residual >= -1e-6))
                std::cout << "residual[" << i << "] = " << residual << std::endl;
        }
    }
    return std::isnan(f) ? -1 : 0;
}

int simplex_initialization(long_int& nz, double* z)
{
    std::vector<double> step(static_cast<std::size_t>(nz > 0 ? nz : 0), 0.5);
    std::vector<double> var(step.size(), 0.0);
    double func = 0.0;
    long_int max = 50000;
    long_int iprint = sim_verbose ? 100 : -1;
    double stopcr = 0.001;
    long_int nloop = 6000;
    long_int iquad = 0;
    double simp = 1e-6;
    long_int ifault = 0;

    NELMEAD(z, step.data(), &nz, &func, &max, &iprint, &stopcr, &nloop, &iquad, &simp, var.data(), leastSquare,
            &ifault);

    switch (ifault) {
    case 0: return reportResidualValue(func);
    case 1:
        std::cout << "Error in initialization. Solver iterated " << max << " times without finding a solution\n";
        break;
    case 2: std::cout << "Error in initialization. Inconsistent initial conditions.\n"; break;
    case 3: std::cout << "Error in initialization. Number of initial values to calculate < 1\n"; break;
    case 4: std::cout << "Error in initialization. Internal error, NLOOP < 1.\n"; break;
    default:
        std::cout << "Error in initialization. Internal error, no storage for " << nz << " initial values.\n";
        break;
    }
    std::cout.flush();
    return -1;
}

int newuoa_initialization(long_int& nz, double* z)
{
    long_int npt = 2 * nz + 1;
    double rhobeg = 10.0;
    double rhoend = 1e-6;
    long_int iprint = sim_verbose ? 2 : 0;
    long_int maxfun = 50000;
    const std::int64_t n = nz;
    const std::int64_t points = npt;
    std::vector<double> w(static_cast<std::size_t>((points + 13) * (points + n) + 3 * n * (n + 3) / 2), 0.0);

    NEWUOA(&nz, &npt, z, &rhobeg, &rhoend, &iprint, &maxfun, w.data(), leastSquare);

    // One more evaluation, so that the record holds the returned point.
    double f = 0.0;
    leastSquare(&nz, z, &f);
    return reportResidualValue(f);
}
