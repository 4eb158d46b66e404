// The init-file reader. An init file holds one value at the start of each
// line, in a fixed order: start, stop and step, the method, the five model
// sizes, then the start values of states, derivatives, algebraics,
// parameters and string variables. The sizes are checked against the model
// record before any start value is stored.
//
// read_input_stream does the reading over any stream and reports failure by
// its result, so that it can be driven by tests and a fuzzer; read_input
// opens the file and ends the process when reading fails. Every line is read
// whole up to a bound of 1 MiB, beyond which the file is refused; only its
// first 159 characters count. A UTF-8 byte-order mark before the first line
// is skipped.
#include "simulation_input.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <istream>
#include <limits>
#include <string>
#include <system_error>

#include "options.h"
#include "simulation_runtime.h"

namespace {
constexpr std::size_t longest_line = 159;
// No init file has lines anywhere near this long; a file that does is not an
// init file (a device like /dev/zero would otherwise be read for ever).
constexpr std::size_t longest_whole_line = std::size_t{1} << 20;

// Reads one line up to and without its newline, keeping at most the first
// 159 characters and nothing after a NUL character (the value is read as a C
// string). False when the stream had no character left; a last line without
// a newline is a line, and the next read then fails. A line longer than
// longest_whole_line leaves the stream bad.
bool read_line(std::istream& in, std::string& line)
{
    line.clear();
    bool keeping = true;
    for (std::size_t length = 0;; ++length) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) {
            if (length > 0) in.clear(std::ios::eofbit);
            return length > 0;
        }
        if (c == '\n') return true;
        if (length == longest_whole_line) {
            in.setstate(std::ios::badbit);
            return false;
        }
        if (c == '\0') keeping = false;
        if (keeping && line.size() < longest_line) line.push_back(static_cast<char>(c));
    }
}

// Skips the rest of a line and its newline after an integer, within the
// bound of read_line (the integer took at least one of its characters).
void skip_rest_of_line(std::istream& in)
{
    for (std::size_t length = 1;; ++length) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) {
            in.clear(std::ios::eofbit);
            return;
        }
        if (c == '\n') return;
        if (length == longest_whole_line) {
            in.setstate(std::ios::badbit);
            return;
        }
    }
}

// Skips a UTF-8 byte-order mark at the start of the stream; any other bytes
// are left where they are.
void skip_byte_order_mark(std::istream& in)
{
    static const unsigned char mark[] = {0xEF, 0xBB, 0xBF};
    int matched = 0;
    while (matched < 3 && in.peek() == mark[matched]) {
        in.get();
        ++matched;
    }
    if (matched == 3) return;
    in.clear(in.rdstate() & ~std::ios::eofbit);
    while (matched-- > 0) in.unget();
}

// The string a line holds: from its second character to just before its last
// double quote. False when the line has no double quote at all.
bool quoted_text(const std::string& line, std::string& text)
{
    const std::size_t last_quote = line.rfind('"');
    if (last_quote == std::string::npos) return false;
    text = last_quote > 0 ? line.substr(1, last_quote - 1) : std::string();
    return true;
}

char* copy_of(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Truncation toward zero into 32 bits: out-of-range values saturate, NaN is 0.
long_int truncated(double value)
{
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<long_int>::max()))
        return std::numeric_limits<long_int>::max();
    if (value <= static_cast<double>(std::numeric_limits<long_int>::min()))
        return std::numeric_limits<long_int>::min();
    return static_cast<long_int>(value);
}

const char* name_of(double* value)
{
    const char* name = getName(value);
    return name ? name : "";
}

// Reads the values in order and counts the lines, so that a failure can name
// the line that was expected.
class InitFileLines {
public:
    InitFileLines(std::istream& in, const std::string& filename) : in_(in), filename_(filename)
    {
        skip_byte_order_mark(in_);
    }

    bool real(double& target)
    {
        ++line_;
        read_commented_value(in_, target);
        return value_read();
    }

    bool integer(int& target)
    {
        ++line_;
        // Leading white space, newlines included, belongs to the value.
        in_ >> std::ws;
        if (in_.eof() || in_.fail()) {
            in_.setstate(std::ios::failbit);
            return value_read();
        }
        read_commented_value(in_, target);
        if (in_.bad()) return value_read();
        if (in_.fail()) {
            std::cerr << "Error, init file " << filename_ << ": line " << line_ << " does not hold an integer."
                      << std::endl;
            return false;
        }
        return true;
    }

    bool text(std::string& target)
    {
        ++line_;
        read_commented_value(in_, target);
        return value_read();
    }

    bool text(char** target)
    {
        ++line_;
        read_commented_value(in_, target);
        return value_read();
    }

    // Reports a bad run setting read from the last line.
    bool refuse(const char* what, double value, const char* why)
    {
        std::cerr << "Error, init file " << filename_ << ": " << what << " " << value << " " << why << std::endl;
        return false;
    }

private:
    bool value_read()
    {
        if (!in_.fail()) return true;
        if (in_.bad()) {
            std::cerr << "Error, init file " << filename_ << " has a line longer than " << longest_whole_line
                      << " characters." << std::endl;
            return false;
        }
        std::cerr << "Error, init file " << filename_ << " ends before line " << line_ << "." << std::endl;
        return false;
    }

    std::istream& in_;
    const std::string& filename_;
    long_int line_ = 0;
};

// The start, stop and step must let a run begin: finite, and a step that moves.
bool settings_usable(InitFileLines& lines, double start, double stop, double step)
{
    if (!std::isfinite(start)) return lines.refuse("start time", start, "is not a finite number.");
    if (!std::isfinite(stop)) return lines.refuse("stop time", stop, "is not a finite number.");
    if (!std::isfinite(step)) return lines.refuse("step size", step, "is not a finite number.");
    if (step == 0) return lines.refuse("step size", step, "is not allowed.");
    return true;
}

bool sizes_match(const sim_DATA* data, int nx, int ny, int np, int npstr, int nystr)
{
    if (nx == data->stateCount && ny == data->algebraicCount && np == data->parameterCount &&
        npstr == data->stringVariables.parameterCount && nystr == data->stringVariables.algebraicCount)
        return true;
    std::cerr << "Error, input data file does not match model." << std::endl;
    std::cerr << "nx in initfile: " << nx << " from model code :" << data->stateCount << std::endl;
    std::cerr << "ny in initfile: " << ny << " from model code :" << data->algebraicCount << std::endl;
    std::cerr << "np in initfile: " << np << " from model code :" << data->parameterCount << std::endl;
    std::cerr << "npstr in initfile: " << npstr << " from model code: " << data->stringVariables.parameterCount
              << std::endl;
    std::cerr << "nystr in initfile: " << nystr << " from model code: " << data->stringVariables.algebraicCount
              << std::endl;
    return false;
}

// Start values of one vector, reported by name when verbose. Parameters are
// reported with no blank after "read".
bool read_values(InitFileLines& lines, double* values, long_int count, const char* report_prefix)
{
    for (long_int i = 0; i < count; ++i) {
        if (!lines.real(values[i])) return false;
        if (sim_verbose)
            std::cout << report_prefix << name_of(&values[i]) << " = " << values[i] << " from init file."
                      << std::endl;
    }
    return true;
}

bool read_strings(InitFileLines& lines, char** values, long_int count)
{
    for (long_int i = 0; i < count; ++i) {
        if (!lines.text(&values[i])) return false;
        if (sim_verbose) std::cout << "read" << values[i] << " from init file." << std::endl;
    }
    return true;
}
}  // namespace

void read_commented_value(std::istream& stream, double& target)
{
    std::string line;
    if (!read_line(stream, line)) return;
    if (line.find("true") != std::string::npos)
        target = 1.0;
    else if (line.find("false") != std::string::npos)
        target = 0.0;
    else
        target = std::atof(line.c_str());
}

void read_commented_value(std::istream& stream, int& target)
{
    int value = 0;
    if (!(stream >> value)) return;
    target = value;
    if (!stream.eof()) skip_rest_of_line(stream);
}

// Without a double quote on the line the target keeps its value.
void read_commented_value(std::istream& stream, std::string& target)
{
    std::string line;
    if (!read_line(stream, line)) return;
    std::string text;
    if (quoted_text(line, text)) target = text;
}

// For string variables: a new copy, empty when the line has no double quote.
void read_commented_value(std::istream& stream, char** target)
{
    if (!target) {
        std::cerr << "error read_commented_value, no data allocated for storing string" << std::endl;
        return;
    }
    std::string line;
    if (!read_line(stream, line)) return;
    std::string text;
    quoted_text(line, text);
    *target = copy_of(text);
}

int read_input_stream(std::istream& in, const std::string& filename, sim_DATA* data, double& start, double& stop,
                      double& step, long_int& outputSteps, std::string& method)
{
    InitFileLines lines(in, filename);

    if (!lines.real(start) || !lines.real(stop) || !lines.real(step)) return -1;
    if (!settings_usable(lines, start, stop, step)) return -1;
    outputSteps = truncated((stop - start) / step);

    if (!lines.text(method)) return -1;

    int nx = 0, ny = 0, np = 0, npstr = 0, nystr = 0;
    if (!lines.integer(nx) || !lines.integer(ny) || !lines.integer(np) || !lines.integer(npstr) ||
        !lines.integer(nystr))
        return -1;
    if (!sizes_match(data, nx, ny, np, npstr, nystr)) return -1;

    if (!read_values(lines, data->states, data->stateCount, "read ") ||
        !read_values(lines, data->statesDerivatives, data->stateCount, "read ") ||
        !read_values(lines, data->algebraics, data->algebraicCount, "read ") ||
        !read_values(lines, data->parameters, data->parameterCount, "read"))
        return -1;

    if (!read_strings(lines, data->stringVariables.parameters, data->stringVariables.parameterCount) ||
        !read_strings(lines, data->stringVariables.algebraics, data->stringVariables.algebraicCount))
        return -1;
    return 0;
}

void read_input(int argc, char** argv, sim_DATA* data, double& start, double& stop, double& step,
                long_int& outputSteps, double& /*tolerance*/, std::string& method)
{
    const std::string filename = init_file_name(argc, argv);

    // A directory opens as a stream on some systems but holds no lines.
    std::ifstream file;
    std::error_code ignored;
    if (!std::filesystem::is_directory(filename, ignored)) file.open(filename);
    if (!file.is_open()) {
        std::cerr << "Error, can not read file " << filename << " as indata to simulation." << std::endl;
        std::exit(-1);
    }

    if (read_input_stream(file, filename, data, start, stop, step, outputSteps, method) != 0) std::exit(-1);
    file.close();
    if (sim_verbose) std::cout << "Read parameter data from file " << filename << std::endl;
}
