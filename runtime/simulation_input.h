// The init-file reader: run settings, the model sizes as the file's writer
// saw them, and the start values, one value at the start of each line.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "long_int.h"
#include "model_interface.h"

// Reads the init file named by -f (default: the model name + "_init.txt")
// into the run settings and the record; on failure it prints the reason on
// standard error and ends the process with status -1.
void read_input(int argc, char** argv, sim_DATA* data, double& start, double& stop, double& step,
                long_int& outputSteps, double& tolerance, std::string& method);

// Replaces values read from the init file by the words of the command line:
// each -set NAME=VALUE, in their order, gives the init file's line NAME the
// value that the line's kind reads from VALUE (the output step count is then
// derived again), and -tol VALUE gives the tolerance. 0, or 2 after one line
// on standard error that names the word that cannot be used.
int read_command_line_settings(int argc, char** argv, sim_DATA* data, double& start, double& stop, double& step,
                               long_int& outputSteps, double& tolerance, std::string& method);

// The reading itself, over any stream; filename names the file in messages.
// 0 on success, -1 after the reason has been printed on standard error.
int read_input_stream(std::istream& in, const std::string& filename, sim_DATA* data, double& start, double& stop,
                      double& step, long_int& outputSteps, std::string& method);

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
