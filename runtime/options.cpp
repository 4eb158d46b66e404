// Command-line options. The run request's parser (run_request.cpp), the one
// reader of the command line, asks for each option it needs by scanning the
// raw argument vector, program name included, for the word "-" + name. The
// table below lists every option once, with the value it takes; -help
// prints it, and the words of a command line are checked against it so that
// a typing error is warned about instead of passing unnoticed.
#include "options.h"

#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

namespace {
// The word an option is written as on the command line.
bool is_option_word(const char* word, const char* name)
{
    return word && word[0] == '-' && std::strcmp(word + 1, name) == 0;
}

char* copy_of(const char* text, std::size_t length)
{
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}
}  // namespace

bool flagSet(const char* name, int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        if (is_option_word(argv[i], name)) return true;
    return false;
}

// The word after the first "-name" that has one; a "-name" in the last
// position has no value and the scan goes on.
char* getFlagValue(const char* name, int argc, char** argv)
{
    for (int i = 0; i + 1 < argc; ++i)
        if (is_option_word(argv[i], name) && argv[i + 1]) return copy_of(argv[i + 1], std::strlen(argv[i + 1]));
    return nullptr;
}

// For words of the form "-name=value": the key is the text before the first
// "=", the value the text after it (the whole word when it has no "=").
char* getOption(const char* name, int argc, char** argv)
{
    const std::size_t name_length = std::strlen(name);
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i];
        if (!word) continue;
        const char* equals = std::strchr(word, '=');
        const std::size_t key_length = equals ? static_cast<std::size_t>(equals - word) : std::strlen(word);
        if (key_length != name_length + 1 || word[0] != '-' || std::strncmp(word + 1, name, name_length) != 0)
            continue;
        if (!equals) return copy_of(word, std::strlen(word));
        return copy_of(equals + 1, std::strlen(equals + 1));
    }
    return nullptr;
}

// Each "-name" takes the next word as its value, as getFlagValue does.
std::vector<std::string> getFlagValues(const char* name, int argc, char** argv)
{
    std::vector<std::string> values;
    for (int i = 0; i + 1 < argc; ++i)
        if (is_option_word(argv[i], name) && argv[i + 1]) values.emplace_back(argv[i + 1]);
    return values;
}

// ---------------------------------------------------------------------------
// Every option

const std::vector<ProgramOption>& program_options()
{
    static const std::vector<ProgramOption> options = {
        {{"-f"}, "FILE", "the init file", "MODEL_init.txt", false},
        {{"-r"}, "FILE", "the result file", "MODEL_res.plt", false},
        {{"-set"}, "NAME=VALUE",
         "replaces the init file's value of NAME after the file is read; repeatable, applied in order",
         "the file's values", false},
        {{"-tol"}, "VALUE", "relative and absolute tolerance of the DASSL loop, a positive number; the Euler loop "
                            "ignores it", "1e-10", false},
        {{"-output"}, "NAME[,NAME...]", "store only these variables, in the model's order, after time", "all",
         false},
        {{"-im"}, "simplex|newuoa", "initialization method of the DASSL loop", "simplex", true},
        {{"-v"}, nullptr, "progress messages on standard output", "quiet", false},
        {{"-lv"}, "WORDS", "progress messages when WORDS holds LOG_EVENTS or LOG_NONLIN_SYS anywhere; replaces -v",
         "as -v", false},
        {{"-?"}, nullptr, "alone: the usage line", "", false},
        {{"-help", "--help", "-h"}, nullptr, "this help", "", false},
        {{"-version", "--version"}, nullptr, "the program's version", "", false},
    };
    return options;
}

const ProgramOption* program_option(const char* word)
{
    if (!word) return nullptr;
    for (const ProgramOption& option : program_options())
        for (const char* spelling : option.words)
            if (std::strcmp(word, spelling) == 0) return &option;
    return nullptr;
}

namespace {
// True when some word after the program name is one of the option's words.
bool option_given(const char* first_word, int argc, char** argv)
{
    const ProgramOption* option = program_option(first_word);
    for (int i = 1; i < argc; ++i)
        if (program_option(argv[i]) == option) return true;
    return false;
}

std::string replaced(std::string text, const std::string& what, const std::string& by)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
        text.replace(at, what.size(), by);
    return text;
}

// How an option is written in the help: its words, then its value.
std::string written(const ProgramOption& option)
{
    std::string text;
    for (const char* word : option.words) text += (text.empty() ? "" : ", ") + std::string(word);
    if (option.value) text += std::string(" ") + option.value;
    return text;
}

bool is_choice(const ProgramOption& option, const std::string& value)
{
    const std::string choices = std::string("|") + option.value + "|";
    return value.find('|') == std::string::npos && choices.find("|" + value + "|") != std::string::npos;
}
}  // namespace

bool help_requested(int argc, char** argv) { return option_given("-help", argc, argv); }

bool version_requested(int argc, char** argv) { return option_given("-version", argc, argv); }

// ---------------------------------------------------------------------------
// Help

void print_help(std::ostream& out, const char* program, const char* model_name)
{
    const std::string model = model_name ? model_name : "";
    std::size_t width = 0;
    for (const ProgramOption& option : program_options()) width = std::max(width, written(option).size());

    out << "usage: " << program << " [OPTION]...\n";
    out << "Simulates the model " << model << " from its init file and writes the result file, a Ptolemy plot "
        << "file.\n";
    out << "Options (a value is the next word):\n";
    for (const ProgramOption& option : program_options()) {
        const std::string text = written(option);
        out << "  " << text << std::string(width + 2 - text.size(), ' ') << option.effect;
        if (*option.fallback) out << " (default: " << replaced(option.fallback, "MODEL", model) << ")";
        out << "\n";
    }
    out << "The integration method is the init file's method line: \"euler\" runs the Euler loop, \"dassl\" the "
        << "DASSL loop (for one run: -set method=euler).\n";
    out << "-set takes the names of the init file's lines: start, stop, step, method, the sizes nx, ny, np, "
        << "npstr, nystr (which must match the model), then every variable and parameter; Quenmar_layout prints "
        << "them all with their line numbers and kinds.\n";
    out << "Exit statuses:\n"
        << "  0    success, also after an initialization failure or an event at the stop time; -help, -version\n"
        << "  1    an integrator failure, events that keep triggering each other, a row that the result table "
        << "cannot store, a model without variables\n"
        << "  2    a -set, -tol or -output that cannot be used (nothing is written)\n"
        << "  255  the init file cannot be read or does not match the model, bad run settings, a result file "
        << "that is the init file, a failure to set up the run or to write the result file\n"
        << "  254  the model's external objects cannot be allocated\n";
    out.flush();
}

// ---------------------------------------------------------------------------
// Words that are not understood

void warn_about_words_not_understood(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (!word) continue;
        const ProgramOption* option = program_option(word);
        if (!option) {
            if (word[0] == '-') std::cerr << "Warning, " << word << " is not an option and is ignored; see -help."
                                          << std::endl;
            continue;
        }
        if (!option->value) continue;
        if (i + 1 == argc || !argv[i + 1]) {
            std::cerr << "Warning, " << word << " has no value and is ignored; see -help." << std::endl;
            continue;
        }
        ++i;
    }
    // The value that is used is the first one, as getFlagValue finds it.
    for (const ProgramOption& option : program_options()) {
        if (!option.choices) continue;
        const std::unique_ptr<char[]> value(getFlagValue(option.words[0] + 1, argc, argv));
        if (value && !is_choice(option, value.get()))
            std::cerr << "Warning, " << option.words[0] << " " << value.get() << " is not one of "
                      << replaced(option.value, "|", ", ") << "; see -help." << std::endl;
    }
}
