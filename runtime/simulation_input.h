// The init-file reader: run settings, the model sizes as the file's writer
// saw them, and the start values, one value at the start of each line.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "long_int.h"
#include "model_interface.h"

// Reads the init file at filename, or the text given instead of it (then
// filename only names it in messages), into the run settings and the
// record. The values of the settings named in replaced_settings (start,
// stop, step) are checked only once the -set words have replaced them
// (check_replaced_settings). 0, or -1 after the reason on standard error.
int read_input(const std::string& filename, const std::string* text, sim_DATA* data, double& start, double& stop,
               double& step, long_int& outputSteps, std::string& method,
               const std::vector<std::string>& replaced_settings = {});

// Replaces values read from the init file by the words of the command line:
// each -set NAME=VALUE, in their order, gives the init file's line NAME the
// value that the line's kind reads from VALUE, as if the file held it; then
// the settings they replaced are checked and the output step count is
// derived again; a -tol VALUE (when tolerance_text is not null) gives the
// tolerance. 0, or 2 after one line on standard error that names the word
// that cannot be used.
int read_command_line_settings(const std::vector<std::string>& set_words, const char* tolerance_text,
                               sim_DATA* data, double& start, double& stop, double& step, long_int& outputSteps,
                               double& tolerance, std::string& method);

// The names of the lines that -set words replace, in their order.
std::vector<std::string> names_set(const std::vector<std::string>& set_words);

// The reading itself, over any stream; filename names the file in messages.
// 0 on success, -1 after the reason has been printed on standard error.
int read_input_stream(std::istream& in, const std::string& filename, sim_DATA* data, double& start, double& stop,
                      double& step, long_int& outputSteps, std::string& method,
                      const std::vector<std::string>& replaced_settings = {});

// One value from the start of the next line; the rest of the line is skipped.
// When no value could be read the stream is left failed and target unchanged.
void read_commented_value(std::istream& stream, double& target);
void read_commented_value(std::istream& stream, int& target);
void read_commented_value(std::istream& stream, std::string& target);
void read_commented_value(std::istream& stream, char** target);

// One line of the init file as the reader reads it: its 1-based number, the
// kind of value it holds and what it is (start, stop, step, method, nx, ...,
// then the names of the model's variables and parameters).
enum class InitLineKind { real, integer, string };
struct InitFileLine {
    long_int number;
    InitLineKind kind;
    std::string name;
};

// The lines the reader reads from an init file for the model of data, in
// order; it walks the same sequence as read_input_stream.
std::vector<InitFileLine> init_file_layout(sim_DATA* data);
const char* kind_name(InitLineKind kind);
