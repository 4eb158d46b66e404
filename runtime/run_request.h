// The run request: everything one run needs, read once at the entry from the
// command line and the init file (with the -set values applied), so that
// nothing below the entry looks at the command line or at a file name.
//
// parse_command_line walks the command line as the program always has: the
// usage line for a lone -?, help and version, the warnings about words it
// does not understand, the verbosity, the init file, the -set and -tol
// words, the result file, the -output names; each error is printed as the
// program prints it and comes back as the exit status.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "long_int.h"
#include "model_interface.h"

struct RunRequest {
    // Run settings.
    double start = 0.0;
    double stop = 5.0;
    double step = 0.05;
    long_int outputSteps = 500;
    double tolerance = 1e-10;
    std::string method;
    // -im: the initialization method, when one was named.
    bool init_method_given = false;
    std::string init_method;
    int verbosity = 0;

    // The variables each row stores after the time (-output), by their index
    // in the record's vectors; every variable unless chosen.
    bool variables_chosen = false;
    std::vector<long_int> chosen_states, chosen_derivatives, chosen_algebraics;

    // The start values of the record, as the init file and -set give them.
    std::vector<double> states, derivatives, algebraics, parameters;
    std::vector<std::string> string_parameters, string_algebraics;

    // Where the program writes the result file (-r, or the model name +
    // "_res.plt"); only the entry looks at it.
    std::string result_file;
};

// An init file's text given by the caller instead of a file on disk; name
// stands for the file in messages.
struct InitText {
    std::string name;
    std::string text;
};

// What the entry does after parsing: run the request, or end with status.
struct ParseOutcome {
    bool run = false;
    int status = 0;
};

// Reads the command line (program name first) and the init file it names
// into request, for the model of the table. The init file is read from disk
// unless init_text is given. version is the line -version prints.
ParseOutcome parse_command_line(int argc, char** argv, const ModelTable& model, RunRequest& request,
                                const char* version, const InitText* init_text = nullptr);

// The variables -output names into the request: a list of the record's state,
// derivative and algebraic variable names separated by commas; "time" may
// be among them and is stored in any case. Each row then holds the time and
// only these, in the order of the model's tables. 0, or -1 after one line on
// standard error naming what is wrong, the request's choice left as it was.
int choose_stored_variables(const char* names, const sim_DATA* record, RunRequest& request);

// The verbosity bits that -lv asks for; 0 without -lv.
int verboseLevel(int argc, char** argv);

struct ResultColumns;
// The columns a run of the request stores from the model's record.
ResultColumns result_columns(const RunRequest& request, const sim_DATA* record);
// The values a row stores after the time, as the message about a table that
// cannot be had counts them (2 nx + ny when every variable is stored).
std::int64_t values_per_row(const RunRequest& request, const sim_DATA* record);
