// The program's run and the runtime globals of the loops.
//
// simulation_main answers the requests for usage, help and version, creates
// the model record, warns about the words of the command line it does not
// understand, fixes the verbosity, reads the init file and the settings of
// the command line and hands the run to one of the two simulation loops.
// Below it are the small helpers of the DASSL loop: the output grid, the
// tiny step past an instant, the reading of the integrator's failure codes,
// and the store of the values at the last two output points. The globals
// that the model's code shares are in model_support.cpp.
#include "simulation_runtime.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "options.h"
#include "simulation_input.h"
#include "simulation_result.h"
#include "solver_dasrt.h"
#include "solver_euler.h"

int modelTermination = 0;
long_int numpoints = 0;
char* init_method = nullptr;

// ---------------------------------------------------------------------------
// The run

int verboseLevel(int argc, char** argv)
{
    const std::unique_ptr<char[]> value(getFlagValue("lv", argc, argv));
    if (!value) return 0;
    int level = 0;
    if (std::strstr(value.get(), "LOG_EVENTS")) level |= LOG_EVENTS;
    if (std::strstr(value.get(), "LOG_NONLIN_SYS")) level |= LOG_NONLIN_SYS;
    return level;
}

std::string result_file_name(int argc, char** argv)
{
    if (const std::unique_ptr<char[]> name{getFlagValue("r", argc, argv)}) return name.get();
    return std::string(globalData->modelName) + "_res.plt";
}

std::string init_file_name(int argc, char** argv)
{
    if (const std::unique_ptr<char[]> name{getFlagValue("f", argc, argv)}) return name.get();
    return std::string(globalData->modelName ? globalData->modelName : "") + "_init.txt";
}

namespace {
// True when the result would be written over the init file: the same path,
// or another name (a link) for the same file.
bool result_is_init_file(const std::string& result, const std::string& init)
{
    std::error_code ignored;
    return std::filesystem::equivalent(result, init, ignored);
}

// Prints the help or, without a request for it, the version line, if either
// is asked for; help names the model's files.
bool answered_help_or_version(int argc, char** argv, const char* version)
{
    if (help_requested(argc, argv))
        print_help(std::cout, argv[0], globalData->modelName);
    else if (version_requested(argc, argv))
        std::cout << version << std::endl;
    else
        return false;
    return true;
}
}  // namespace

int simulation_main(int argc, char** argv, const char* version)
{
    // Every line on standard output is flushed by its newline.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    if (argc == 2 && flagSet("?", argc, argv)) {
        std::cout << "usage: " << argv[0] << " <-f initfile> <-r result file> -m solver:{dassl, euler}" << std::endl;
        std::exit(0);
    }

    globalData = initializeDataStruc(DF_ALL);
    if (!globalData) {
        std::cerr << "Error: Could not initialize the global data structure file" << std::endl;
        return -1;
    }
    setLocalData(globalData);
    if (answered_help_or_version(argc, argv, version)) {
        deInitializeDataStruc(globalData, DF_ALL);
        return 0;
    }
    warn_about_words_not_understood(argc, argv);

    if (globalData->stateCount == 0 && globalData->algebraicCount == 0) {
        std::cerr << "No variables in the model." << std::endl;
        return 1;
    }

    sim_verbose = flagSet("v", argc, argv) ? 1 : 0;
    if (const int level = verboseLevel(argc, argv)) sim_verbose = level;

    double start = 0.0;
    double stop = 5.0;
    double step = 0.05;
    long_int outputSteps = 500;
    double tolerance = 1e-10;
    std::string method;

    read_input(argc, argv, globalData, start, stop, step, outputSteps, tolerance, method);
    if (read_command_line_settings(argc, argv, globalData, start, stop, step, outputSteps, tolerance, method) != 0) {
        deInitializeDataStruc(globalData, DF_ALL);
        return 2;
    }
    if (const std::string result = result_file_name(argc, argv); result_is_init_file(result, init_file_name(argc, argv))) {
        std::cerr << "Error, the result file " << result << " is the init file." << std::endl;
        deInitializeDataStruc(globalData, DF_ALL);
        return -1;
    }
    if (const std::unique_ptr<char[]> names{getFlagValue("output", argc, argv)};
        names && selectStoredVariables(names.get()) != 0) {
        deInitializeDataStruc(globalData, DF_ALL);
        return 2;
    }

    globalData->lastEmitTime = start;
    globalData->emitRequested = 0;

    int result;
    if (method == "euler") {
        result = euler_main(argc, argv, start, stop, step, outputSteps, tolerance);
    } else {
        if (!method.empty() && method != "dassl")
            std::cout << "Unrecognized solver: " << method << ", using dassl." << std::endl;
        result = dassl_main(argc, argv, start, stop, step, outputSteps, tolerance);
    }

    deInitializeDataStruc(globalData, DF_ALL);
    return result;
}

// ---------------------------------------------------------------------------
// Output grid and tiny steps

double newTime(double t, double step, double stop)
{
    constexpr double stride = 0.001;
    constexpr double reach = 1e-10;
    double next;
    if (step > stride) {
        const double candidate = t + stride;
        const double grid_time = globalData->lastEmitTime + step;
        if (candidate - grid_time >= -reach) {
            globalData->lastEmitTime = grid_time;
            globalData->emitRequested = 1;
            next = grid_time;
        } else {
            next = candidate;
        }
    } else {
        next = step * (std::floor((t + reach) / step) + 1);
        globalData->emitRequested = 1;
    }
    return next > stop ? stop : next;
}

double calcTinyStep(double t)
{
    // A time that vanishes beside the step at 0 counts as 0: a step scaled by
    // it would be too small for the integrator (its minimum step underflows,
    // and growing the step to a stretch of 0.001 would take more steps than
    // one call may take).
    const double u = unit_roundoff();
    const double at_zero = 1000.0 * u;
    return t != 0.0 && at_zero + std::fabs(t) != at_zero ? 1000.0 * u * std::fabs(t) : at_zero;
}

// ---------------------------------------------------------------------------
// Integrator status

bool continue_with_dassl(long_int idid, double* atol, double* /*rtol*/)
{
    static int atolZeroIterations = 0;
    const char* message = nullptr;
    switch (idid) {
    case -1: message = "A large amount of work has been expended.(About 500 steps)"; break;
    case -2: message = "The error tolerances are too stringent."; break;
    case -3:
        if (atolZeroIterations++ <= 10) {
            *atol = 1e-6;
            return true;
        }
        message = "The local error test cannot be satisfied because you specified a zero component in ATOL and "
                  "the corresponding computed solution component is zero. Thus, a pure relative error test is "
                  "impossible for this component.";
        break;
    case -6: message = "DDASSL had repeated error test failures on the last attempted step."; break;
    case -8: message = "The matrix of partial derivatives is singular."; break;
    case -9: message = "The corrector could not converge. There were repeated error test failures in this step."; break;
    case -10: message = "The corrector could not converge because IRES was equal to minus one."; break;
    case -11: message = "IRES equal to -2 was encountered and control is being returned to the calling program."; break;
    case -12: message = "DDASSL failed to compute the initial YPRIME."; break;
    case -33: message = "The code has encountered trouble from which it cannot recover. "; break;
    default: return true;
    }
    std::cerr << message << std::endl;
    return false;
}

int dummyJacobianDASSL(double*, double*, double*, double*, double*, double*, long_int*) { return 0; }

// ---------------------------------------------------------------------------
// Values at the last two stored points

void storeExtrapolationData()
{
    sim_DATA* d = globalData;
    if (d->time == d->oldTime) return;
    for (long_int i = 0; i < d->stateCount; ++i) {
        d->oldStates2[i] = d->oldStates[i];
        d->oldStatesDerivatives2[i] = d->oldStatesDerivatives[i];
        d->oldStates[i] = d->states[i];
        d->oldStatesDerivatives[i] = d->statesDerivatives[i];
    }
    for (long_int i = 0; i < d->algebraicCount; ++i) {
        d->oldAlgebraics2[i] = d->oldAlgebraics[i];
        d->oldAlgebraics[i] = d->algebraics[i];
    }
    d->oldTime2 = d->oldTime;
    d->oldTime = d->time;
}

std::int64_t saturated_trunc(double v)
{
    constexpr double limit = 1e18;
    if (std::isnan(v)) return 0;
    if (v >= limit) return static_cast<std::int64_t>(limit);
    if (v <= -limit) return -static_cast<std::int64_t>(limit);
    return static_cast<std::int64_t>(v);
}

namespace {
double stored_value(double* v, double* states, double* derivatives, double* algebraics)
{
    const sim_DATA* d = globalData;
    long_int i;
    if ((i = index_in_vector(d->states, d->stateCount, v)) >= 0) return states[i];
    if ((i = index_in_vector(d->statesDerivatives, d->stateCount, v)) >= 0) return derivatives[i];
    if ((i = index_in_vector(d->algebraics, d->algebraicCount, v)) >= 0) return algebraics[i];
    return 0.0;
}
}  // namespace

double old(double* v)
{
    return stored_value(v, globalData->oldStates, globalData->oldStatesDerivatives, globalData->oldAlgebraics);
}

double old2(double* v)
{
    return stored_value(v, globalData->oldStates2, globalData->oldStatesDerivatives2, globalData->oldAlgebraics2);
}
