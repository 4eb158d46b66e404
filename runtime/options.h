// Command-line options: the run request's parser scans the raw argument
// vector for each option it needs. Returned strings are allocated with
// new[] and owned by the caller (release them with delete[]). The table of
// every option says which take a value; -help prints it, and the words that
// are not understood are warned about against it.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

bool flagSet(const char* name, int argc, char** argv);
char* getFlagValue(const char* name, int argc, char** argv);
char* getOption(const char* name, int argc, char** argv);
// The value of every "-name" that has one, in the order of the command line.
std::vector<std::string> getFlagValues(const char* name, int argc, char** argv);

// One option of the program: the words it is written as, the value it takes
// in the next word (null for a flag), what it does and what holds without it.
// In the default, MODEL stands for the model's name. The value of an option
// with choices is one of the alternatives of its value text, split at "|".
struct ProgramOption {
    std::vector<const char*> words;
    const char* value;
    const char* effect;
    const char* fallback;
    bool choices;
};
const std::vector<ProgramOption>& program_options();
// The option a command-line word is written as, or null.
const ProgramOption* program_option(const char* word);

bool help_requested(int argc, char** argv);
bool version_requested(int argc, char** argv);
// Every option on one line with its default, the names of the init file's
// lines and the exit statuses.
void print_help(std::ostream& out, const char* program, const char* model_name);
// One warning line on standard error for each word the run will not use: a
// word beginning with "-" that is no option, an option without its value,
// and a value that is none of its option's choices. The run goes on.
void warn_about_words_not_understood(int argc, char** argv);
