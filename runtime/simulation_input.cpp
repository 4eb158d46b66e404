// The init-file reader. An init file holds one value at the start of each
// line, in a fixed order: start, stop and step, the method, the five model
// sizes, then the start values of states, derivatives, algebraics,
// parameters and string variables. The sizes are checked against the model
// record before any start value is stored.
//
// read_input_stream does the reading over any stream and reports failure by
// its result, so that it can be driven by tests and a fuzzer; read_input
// opens the file (or reads a text given for it). Every line is read
// whole up to a bound of 1 MiB, beyond which the file is refused; only its
// first 159 characters count. A UTF-8 byte-order mark before the first line
// is skipped.
//
// The order of the lines lives in one place, walk_init_file: the reader walks
// it to store the values, init_file_layout walks it to name the lines, and
// the -set words of the command line walk it to replace the value of a line
// by its name, read as the line's kind is read.
#include "simulation_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <istream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "dassl_helpers.h"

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
//
// The characters are taken from the stream's buffer directly, as get()
// would take them but without its check of the stream per character, and
// the stream's state is set as get() would leave it.
bool read_line(std::istream& in, std::string& line)
{
    line.clear();
    if (!in.good()) {
        in.setstate(std::ios::failbit);
        return false;
    }
    std::streambuf& characters = *in.rdbuf();
    bool keeping = true;
    for (std::size_t length = 0;; ++length) {
        const int c = characters.sbumpc();
        if (c == std::char_traits<char>::eof()) {
            if (length > 0) in.clear(std::ios::eofbit);
            else in.setstate(std::ios::eofbit | std::ios::failbit);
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
    std::streambuf& characters = *in.rdbuf();
    for (std::size_t length = 1;; ++length) {
        const int c = characters.sbumpc();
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
    const char* name = runModel->getName(value);
    return name ? name : "";
}

// The init file's lines in reading order, with the name of each and the place
// its value goes. Lines is told of every line by its kind: setting (a real or
// string run setting), size (an integer) and value (a start value of the
// record, real or string); after the three settings and after the five sizes
// it may refuse what it has seen so far. The record's counts decide how many
// start values follow, so the reader checks the sizes before they are used.
template <class Lines>
bool walk_init_file(Lines& lines, sim_DATA* data, double& start, double& stop, double& step, std::string& method)
{
    if (!lines.setting("start", start) || !lines.setting("stop", stop) || !lines.setting("step", step)) return false;
    if (!lines.settings_read(start, stop, step)) return false;
    if (!lines.setting("method", method)) return false;

    // The model's own sizes until a line says otherwise.
    int nx = data->stateCount, ny = data->algebraicCount, np = data->parameterCount,
        npstr = data->stringVariables.parameterCount, nystr = data->stringVariables.algebraicCount;
    if (!lines.size("nx", nx) || !lines.size("ny", ny) || !lines.size("np", np) || !lines.size("npstr", npstr) ||
        !lines.size("nystr", nystr))
        return false;
    if (!lines.sizes_read(nx, ny, np, npstr, nystr)) return false;

    const auto name = [](const char* const* table, long_int i) { return table && table[i] ? table[i] : ""; };
    for (long_int i = 0; i < data->stateCount; ++i)
        if (!lines.value(name(data->stateNames, i), data->states[i], "read ")) return false;
    for (long_int i = 0; i < data->stateCount; ++i)
        if (!lines.value(name(data->derivativeNames, i), data->statesDerivatives[i], "read ")) return false;
    for (long_int i = 0; i < data->algebraicCount; ++i)
        if (!lines.value(name(data->algebraicNames, i), data->algebraics[i], "read ")) return false;
    // Parameters are reported with no blank after "read".
    for (long_int i = 0; i < data->parameterCount; ++i)
        if (!lines.value(name(data->parameterNames, i), data->parameters[i], "read")) return false;

    // The record has no name tables for string variables; they are named by
    // their kind and 1-based position.
    for (long_int i = 0; i < data->stringVariables.parameterCount; ++i)
        if (!lines.value("string parameter " + std::to_string(i + 1), data->stringVariables.parameters[i]))
            return false;
    for (long_int i = 0; i < data->stringVariables.algebraicCount; ++i)
        if (!lines.value("string variable " + std::to_string(i + 1), data->stringVariables.algebraics[i]))
            return false;
    return true;
}

// Reads the values in order and counts the lines, so that a failure can name
// the line that was expected.
class InitFileLines {
public:
    InitFileLines(std::istream& in, const std::string& filename, long_int& outputSteps, const sim_DATA* data,
                  const std::vector<std::string>& replaced)
        : in_(in), filename_(filename), outputSteps_(outputSteps), data_(data), replaced_(replaced)
    {
        skip_byte_order_mark(in_);
    }

    bool setting(const char*, double& target) { return real(target); }
    bool setting(const char*, std::string& target) { return text(target); }
    bool size(const char*, int& target) { return integer(target); }

    // Start values, reported by the name the model gives their address.
    bool value(const char*, double& target, const char* report_prefix)
    {
        if (!real(target)) return false;
        if (sim_verbose)
            std::cout << report_prefix << name_of(&target) << " = " << target << " from init file." << std::endl;
        return true;
    }

    bool value(const std::string&, char*& target)
    {
        if (!text(&target)) return false;
        if (sim_verbose) std::cout << "read" << target << " from init file." << std::endl;
        return true;
    }

    bool settings_read(double start, double stop, double step);
    bool sizes_read(int nx, int ny, int np, int npstr, int nystr);

    // A setting that no -set word replaces is checked as the file holds it.
    bool checks(const char* name) const
    {
        return std::find(replaced_.begin(), replaced_.end(), name) == replaced_.end();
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
    bool refuse(const char*, const char* what, double value, const char* why)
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
    long_int& outputSteps_;
    const sim_DATA* data_;
    const std::vector<std::string>& replaced_;
    long_int line_ = 0;
};

// The start, stop and step must let a run begin: finite, and a step that
// moves. Only the settings checked takes are looked at; the output step
// count is derived from them.
template <class Lines, class Checked>
bool settings_usable(Lines& lines, Checked checked, double start, double stop, double step, long_int& outputSteps)
{
    if (checked("start") && !std::isfinite(start))
        return lines.refuse("start", "start time", start, "is not a finite number.");
    if (checked("stop") && !std::isfinite(stop))
        return lines.refuse("stop", "stop time", stop, "is not a finite number.");
    if (checked("step") && !std::isfinite(step))
        return lines.refuse("step", "step size", step, "is not a finite number.");
    if (checked("step") && step == 0) return lines.refuse("step", "step size", step, "is not allowed.");
    outputSteps = truncated((stop - start) / step);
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

bool InitFileLines::settings_read(double start, double stop, double step)
{
    const auto checked = [this](const char* name) { return checks(name); };
    return settings_usable(*this, checked, start, stop, step, outputSteps_);
}

bool InitFileLines::sizes_read(int nx, int ny, int np, int npstr, int nystr)
{
    return sizes_match(data_, nx, ny, np, npstr, nystr);
}

// Notes each line's number, kind and name instead of reading it.
class LayoutLines {
public:
    explicit LayoutLines(std::vector<InitFileLine>& layout) : layout_(layout) {}

    bool setting(const char* name, double&) { return add(InitLineKind::real, name); }
    bool setting(const char* name, std::string&) { return add(InitLineKind::string, name); }
    bool size(const char* name, int&) { return add(InitLineKind::integer, name); }
    bool value(const char* name, double&, const char*) { return add(InitLineKind::real, name); }
    bool value(const std::string& name, char*&) { return add(InitLineKind::string, name); }
    bool settings_read(double, double, double) { return true; }
    bool sizes_read(int, int, int, int, int) { return true; }

private:
    bool add(InitLineKind kind, const std::string& name)
    {
        layout_.push_back({static_cast<long_int>(layout_.size() + 1), kind, name});
        return true;
    }

    std::vector<InitFileLine>& layout_;
};

// ---------------------------------------------------------------------------
// Settings from the command line

constexpr const char* blanks = " \t\n\r\f\v";

std::string without_surrounding_blanks(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A number that takes the whole text, blanks around it aside, as the init
// file's reader reads it at the start of a line.
bool whole_number(const std::string& text, double& value)
{
    const std::string number = without_surrounding_blanks(text);
    if (number.empty() || number.size() > longest_line) return false;
    char* end = nullptr;
    value = std::strtod(number.c_str(), &end);
    return end == number.c_str() + number.size();
}

// The value a line holding only this text gives, by the reader of the line's
// kind; false for a text the line could not hold or that leaves something
// unread.
bool read_whole_real(const std::string& text, double& value)
{
    const std::string word = without_surrounding_blanks(text);
    if (word != "true" && word != "false" && !whole_number(word, value)) return false;
    std::istringstream line(word);
    read_commented_value(line, value);
    return true;
}

bool read_whole_integer(const std::string& text, int& value)
{
    std::istringstream line(text);
    int read = 0;
    if (!(line >> read) || !(line >> std::ws).eof()) return false;
    value = read;
    return true;
}

// A string value is read as the line would be read: a text with a double
// quote is the line itself, quotes and all; one without is the text between
// quotes.
bool read_whole_string(const std::string& text, std::string& value)
{
    const bool quoted = text.find('"') != std::string::npos;
    if (text.find('\n') != std::string::npos || text.size() + (quoted ? 0 : 2) > longest_line) return false;
    std::istringstream line(quoted ? text : '"' + text + '"');
    read_commented_value(line, value);
    return true;
}

// The number of single-character edits that turn one text into the other.
std::size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The names of the init file's lines nearest to a name, at most three.
std::string nearest_names(sim_DATA* data, const std::string& name)
{
    std::vector<std::string> nearest;
    std::size_t least = std::string::npos;
    for (const InitFileLine& line : init_file_layout(data)) {
        const std::size_t distance = edit_distance(name, line.name);
        if (distance < least) {
            least = distance;
            nearest.clear();
        }
        if (distance == least && nearest.size() < 3) nearest.push_back(line.name);
    }
    std::string list;
    for (const std::string& n : nearest) list += (list.empty() ? "" : ", ") + n;
    return list;
}

// Replaces the value of the line named in one -set word: its text is read
// as the line's kind is read, and the output step count is derived again
// from start, stop and step. A failure prints one line naming the word.
class SettingLines {
public:
    SettingLines(const std::string& word, const std::string& name, const std::string& value)
        : word_(word), name_(name), value_(value)
    {
    }

    bool setting(const char* name, double& target) { return !named(name) || real(target); }
    bool setting(const char* name, std::string& target)
    {
        return !named(name) || read_whole_string(value_, target) || refuse_value("a text on one line");
    }

    // The target holds the model's size; a size is set only to what it is.
    bool size(const char* name, int& target)
    {
        if (!named(name)) return true;
        int size = 0;
        if (!read_whole_integer(value_, size)) return refuse_value("an integer");
        if (size == target) return true;
        std::cerr << "Error, -set " << word_ << ": the model's " << name << " is " << target
                  << "; the sizes cannot be changed." << std::endl;
        return false;
    }

    bool value(const char* name, double& target, const char*) { return !named(name) || real(target); }
    bool value(const std::string& name, char*& target)
    {
        std::string text;
        if (!named(name)) return true;
        if (!read_whole_string(value_, text)) return refuse_value("a text on one line");
        delete[] target;
        target = copy_of(text);
        return true;
    }

    // The settings are checked once every word has been applied.
    bool settings_read(double, double, double) { return true; }
    bool sizes_read(int, int, int, int, int) { return true; }

    bool found() const { return found_; }

private:
    bool named(const std::string& name)
    {
        if (name != name_) return false;
        found_ = true;
        return true;
    }

    bool real(double& target) { return read_whole_real(value_, target) || refuse_value("a real number"); }

    bool refuse_value(const char* kind)
    {
        std::cerr << "Error, -set " << word_ << ": the value of " << name_ << " must be " << kind << "."
                  << std::endl;
        return false;
    }

    const std::string& word_;
    const std::string& name_;
    const std::string& value_;
    bool found_ = false;
};

bool apply_setting(const std::string& word, sim_DATA* data, double& start, double& stop, double& step,
                   std::string& method)
{
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos) {
        std::cerr << "Error, -set " << word << ": not NAME=VALUE." << std::endl;
        return false;
    }
    const std::string name = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    SettingLines lines(word, name, value);
    if (!walk_init_file(lines, data, start, stop, step, method)) return false;
    if (lines.found()) return true;
    std::cerr << "Error, -set " << word << ": the init file has no line named " << name << " (nearest: "
              << nearest_names(data, name) << "; Quenmar_layout prints them all)." << std::endl;
    return false;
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
                      double& step, long_int& outputSteps, std::string& method,
                      const std::vector<std::string>& replaced_settings)
{
    InitFileLines lines(in, filename, outputSteps, data, replaced_settings);
    return walk_init_file(lines, data, start, stop, step, method) ? 0 : -1;
}

std::vector<InitFileLine> init_file_layout(sim_DATA* data)
{
    std::vector<InitFileLine> layout;
    LayoutLines lines(layout);
    double start = 0, stop = 0, step = 0;
    std::string method;
    walk_init_file(lines, data, start, stop, step, method);
    return layout;
}

const char* kind_name(InitLineKind kind)
{
    switch (kind) {
    case InitLineKind::real: return "real";
    case InitLineKind::integer: return "integer";
    case InitLineKind::string: return "string";
    }
    return "";
}

std::vector<std::string> names_set(const std::vector<std::string>& set_words)
{
    std::vector<std::string> names;
    for (const std::string& word : set_words)
        if (const std::size_t equals = word.find('='); equals != std::string::npos)
            names.push_back(word.substr(0, equals));
    return names;
}

namespace {
// Refuses a bad setting that the last -set word naming it gave.
class ReplacedSettings {
public:
    explicit ReplacedSettings(const std::vector<std::string>& set_words) : words_(set_words) {}

    bool replaced(const char* name) const { return last_word(name) != nullptr; }

    bool refuse(const char* name, const char* what, double value, const char* why) const
    {
        std::cerr << "Error, -set " << *last_word(name) << ": " << what << " " << value << " " << why << std::endl;
        return false;
    }

private:
    const std::string* last_word(const char* name) const
    {
        const std::string* last = nullptr;
        for (const std::string& word : words_)
            if (word.compare(0, word.find('='), name) == 0) last = &word;
        return last;
    }

    const std::vector<std::string>& words_;
};
}  // namespace

int read_command_line_settings(const std::vector<std::string>& set_words, const char* tolerance_text,
                               sim_DATA* data, double& start, double& stop, double& step, long_int& outputSteps,
                               double& tolerance, std::string& method)
{
    for (const std::string& word : set_words)
        if (!apply_setting(word, data, start, stop, step, method)) return 2;
    const ReplacedSettings replaced(set_words);
    const auto checked = [&replaced](const char* name) { return replaced.replaced(name); };
    if (!settings_usable(replaced, checked, start, stop, step, outputSteps)) return 2;
    if (tolerance_text) {
        double value = 0;
        if (!whole_number(tolerance_text, value) || !std::isfinite(value) || value <= 0) {
            std::cerr << "Error, -tol " << tolerance_text << ": the tolerance must be a positive finite number."
                      << std::endl;
            return 2;
        }
        tolerance = value;
    }
    return 0;
}

int read_input(const std::string& filename, const std::string* text, sim_DATA* data, double& start, double& stop,
               double& step, long_int& outputSteps, std::string& method,
               const std::vector<std::string>& replaced_settings)
{
    int status;
    if (text) {
        std::istringstream in(*text);
        status = read_input_stream(in, filename, data, start, stop, step, outputSteps, method, replaced_settings);
    } else {
        // A directory opens as a stream on some systems but holds no lines.
        std::ifstream file;
        std::error_code ignored;
        if (!std::filesystem::is_directory(filename, ignored)) file.open(filename);
        if (!file.is_open()) {
            std::cerr << "Error, can not read file " << filename << " as indata to simulation." << std::endl;
            return -1;
        }
        status = read_input_stream(file, filename, data, start, stop, step, outputSteps, method, replaced_settings);
    }
    if (status != 0) return -1;
    if (sim_verbose) std::cout << "Read parameter data from file " << filename << std::endl;
    return 0;
}
