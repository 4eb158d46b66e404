// One run of a model as a call: the program's entry, a C++ caller and the
// Python module all come through here.
//
// A run is read from the entry down: a RunRequest (the command line and the init
// file, read once, see run_request.h), the model's table of entry points, and a
// result sink that takes every stored row. run() starts from a clean state,
// makes the model record, runs one of the two loops and hands each row to the
// sink; a failure comes back as a status and never ends the process. Runs are
// sequential: one at a time in a process.
#pragma once
#include <string>

#include "model_interface.h"
#include "result_sink.h"
#include "run_request.h"

// Runs the request on the model; the rows go to the sink. Messages go to the
// process's standard output and standard error as the program prints them.
// Returns the run's status, the program's exit status for it.
int run(const RunRequest& request, const ModelTable& model, ResultSink& sink);

// Fills a fresh record of the model with the request's start values (string
// values as new copies, which the record's owner releases) and points its
// output grid at the start.
void fill_record(const RunRequest& request, sim_DATA* record);

// The loop of the request on a record made and filled by the caller (the
// record in globalData, of the model in runModel), its rows to the sink;
// what run() does once it has made the record.
int run_on_record(const RunRequest& request, sim_DATA* record, ResultSink& sink);

// What a run said, for a caller that has no console: the status, the
// runtime's standard output and standard error as the program would print
// them (the numerical routines' own diagnostics still go to the process's
// standard output), and the message: the first line that is not blank on
// standard error, else on standard output, stripped; else "".
struct RunReport {
    int status = 0;
    std::string out;
    std::string err;
    std::string message;
};

// The same run with the runtime's console output kept in the report.
RunReport run_quietly(const RunRequest& request, const ModelTable& model, ResultSink& sink);

// The first line of a text that is not blank, without the blanks around it
// ("" when there is none).
std::string first_line(const std::string& text);

// Keeps what the runtime prints on std::cout and std::cerr while it lives,
// instead of printing it; restores both streams when it ends.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string out() const;
    std::string err() const;

private:
    struct Buffers;
    Buffers* buffers_;
};
