// One run as a call. run() clears what an earlier run in the process left,
// makes the model record and fills it from the request, chooses the loop by the
// method, and hands the rows the loop stored to the sink; the record is
// released whatever happened. ConsoleCapture and run_quietly give a caller
// without a console the runtime's messages as texts.
#include "engine.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>

#include "dassl_helpers.h"
#include "memory_pool.h"
#include "solver_dasrt.h"
#include "solver_euler.h"

namespace {
// Everything a run leaves in the runtime and the model that the next run
// does not set up itself afresh.
void start_clean(const ModelTable& model)
{
    resetModelSupport();
    clear_current_state();
    reset_integrator_status();
    numpoints = 0;
    model.resetModelState();
    reset_console_format();
}

char* copy_of(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    return copy;
}

// The model record of one run, filled with the request's start values, and
// released with its strings at the end of the run.
class RunRecord {
public:
    explicit RunRecord(const ModelTable& model) : model_(model), data_(model.initializeDataStruc(DF_ALL)) {}
    ~RunRecord()
    {
        if (!data_) return;
        release_strings(data_->stringVariables.parameters, data_->stringVariables.parameterCount);
        release_strings(data_->stringVariables.algebraics, data_->stringVariables.algebraicCount);
        model_.deInitializeDataStruc(data_, DF_ALL);
        delete data_;
        model_.setLocalData(nullptr);
        globalData = nullptr;
    }
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;

    sim_DATA* data() const { return data_; }

private:
    static void release_strings(char** strings, long_int count)
    {
        for (long_int i = 0; strings && i < count; ++i) delete[] strings[i];
    }

    const ModelTable& model_;
    sim_DATA* data_;
};

LoopEnd run_loop(const RunRequest& request, const ResultColumns& columns, ResultSink& sink)
{
    if (request.method == "euler") return run_euler_loop(request, columns, sink);
    if (!request.method.empty() && request.method != "dassl")
        std::cout << "Unrecognized solver: " << request.method << ", using dassl." << std::endl;
    return run_dassl_loop(request, columns, sink);
}
}  // namespace

void fill_record(const RunRequest& request, sim_DATA* d)
{
    const auto fill_values = [](double* v, long_int n, const std::vector<double>& from) {
        for (long_int i = 0; v && i < n && static_cast<std::size_t>(i) < from.size(); ++i)
            v[i] = from[static_cast<std::size_t>(i)];
    };
    const auto fill_texts = [](char** v, long_int n, const std::vector<std::string>& from) {
        for (long_int i = 0; v && i < n && static_cast<std::size_t>(i) < from.size(); ++i)
            v[i] = copy_of(from[static_cast<std::size_t>(i)]);
    };
    fill_values(d->states, d->stateCount, request.states);
    fill_values(d->statesDerivatives, d->stateCount, request.derivatives);
    fill_values(d->algebraics, d->algebraicCount, request.algebraics);
    fill_values(d->parameters, d->parameterCount, request.parameters);
    fill_texts(d->stringVariables.parameters, d->stringVariables.parameterCount, request.string_parameters);
    fill_texts(d->stringVariables.algebraics, d->stringVariables.algebraicCount, request.string_algebraics);
    d->lastEmitTime = request.start;
    d->emitRequested = 0;
}

int run(const RunRequest& request, const ModelTable& model, ResultSink& sink)
{
    start_clean(model);
    runModel = &model;
    RunRecord record(model);
    sim_DATA* data = record.data();
    if (!data) {
        std::cerr << "Error: Could not initialize the global data structure file" << std::endl;
        return -1;
    }
    // The model said why it could not make its external objects.
    if (!data->externalObjects) return -2;
    globalData = data;
    model.setLocalData(data);
    fill_record(request, data);
    sim_verbose = request.verbosity;

    return run_on_record(request, data, sink);
}

int run_on_record(const RunRequest& request, sim_DATA* record, ResultSink& sink)
{
    runSink = &sink;
    const LoopEnd end = run_loop(request, result_columns(request, record), sink);
    int status = end.status;
    if (end.rows_kept && sink.close() != 0) status = end.status_if_rows_lost;
    runSink = nullptr;
    return status;
}

// ---------------------------------------------------------------------------
// Runs without a console

struct ConsoleCapture::Buffers {
    std::stringbuf out, err;
    std::streambuf* cout_before;
    std::streambuf* cerr_before;
};

ConsoleCapture::ConsoleCapture() : buffers_(new Buffers)
{
    std::cout.flush();
    std::cerr.flush();
    buffers_->cout_before = std::cout.rdbuf(&buffers_->out);
    buffers_->cerr_before = std::cerr.rdbuf(&buffers_->err);
}

ConsoleCapture::~ConsoleCapture()
{
    std::cout.rdbuf(buffers_->cout_before);
    std::cerr.rdbuf(buffers_->cerr_before);
    // A stream that failed while capturing (it cannot here) is usable again.
    std::cout.clear();
    std::cerr.clear();
    delete buffers_;
}

std::string ConsoleCapture::out() const { return buffers_->out.str(); }

std::string ConsoleCapture::err() const { return buffers_->err.str(); }

std::string first_line(const std::string& text)
{
    constexpr const char* blanks = " \t\n\r\f\v";
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        const std::size_t first = line.find_first_not_of(blanks);
        if (first != std::string::npos) return line.substr(first, line.find_last_not_of(blanks) - first + 1);
        start = end + 1;
    }
    return "";
}

RunReport run_quietly(const RunRequest& request, const ModelTable& model, ResultSink& sink)
{
    RunReport report;
    {
        const ConsoleCapture console;
        report.status = run(request, model, sink);
        report.out = console.out();
        report.err = console.err();
    }
    report.message = first_line(report.err);
    if (report.message.empty()) report.message = first_line(report.out);
    return report;
}
