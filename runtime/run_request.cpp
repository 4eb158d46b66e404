// The run request read from the command line and the init file, once, at the
// entry. The steps are those the program has always taken, in its order: the
// usage line for a lone -?, the model record, help and version, warnings
// about the words not understood, the verbosity, the init file with the
// -set and -tol words, the result file, and the variables -output stores.
// Each failure is printed where it is found and comes back as the status
// the program ends with. A record of the model is made only to read the
// init file into; the request keeps its values, and every run makes its own.
#include "run_request.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dassl_helpers.h"
#include "options.h"
#include "result_sink.h"
#include "simulation_input.h"

namespace {
// The name of the first column, which every result has.
constexpr const char* time_name = "time";

// The record the init file is read into, released with its strings.
class ReadingRecord {
public:
    explicit ReadingRecord(const ModelTable& model) : model_(model), data_(model.initializeDataStruc(DF_ALL)) {}
    ~ReadingRecord()
    {
        if (!data_) return;
        for (char** strings : {data_->stringVariables.parameters, data_->stringVariables.algebraics}) {
            const long_int count = strings == data_->stringVariables.parameters
                                       ? data_->stringVariables.parameterCount
                                       : data_->stringVariables.algebraicCount;
            for (long_int i = 0; strings && i < count; ++i) delete[] strings[i];
        }
        model_.deInitializeDataStruc(data_, DF_ALL);
        delete data_;
        model_.setLocalData(nullptr);
        if (globalData == data_) globalData = nullptr;
    }
    ReadingRecord(const ReadingRecord&) = delete;
    ReadingRecord& operator=(const ReadingRecord&) = delete;

    sim_DATA* data() const { return data_; }

private:
    const ModelTable& model_;
    sim_DATA* data_;
};

std::string value_of(const char* name, int argc, char** argv, const std::string& fallback)
{
    const std::unique_ptr<char[]> value{getFlagValue(name, argc, argv)};
    return value ? std::string(value.get()) : fallback;
}

// True when the result would be written over the init file: the same path,
// or another name (a link) for the same file.
bool result_is_init_file(const std::string& result, const std::string& init)
{
    std::error_code ignored;
    return std::filesystem::equivalent(result, init, ignored);
}

// Marks name in a table of count names; true when it is there.
bool choose(std::string_view name, const char* const* names, long_int count, std::vector<bool>& chosen)
{
    bool found = false;
    for (long_int i = 0; names && i < count; ++i) {
        if (names[i] && name == names[i]) {
            chosen[static_cast<std::size_t>(i)] = true;
            found = true;
        }
    }
    return found;
}

std::vector<long_int> indices_of(const std::vector<bool>& chosen)
{
    std::vector<long_int> indices;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]) indices.push_back(static_cast<long_int>(i));
    return indices;
}

// The names -output takes, for its message: time and every stored variable.
std::string names_that_can_be_stored(const sim_DATA* d)
{
    std::string list = time_name;
    const auto add = [&list](const char* const* names, long_int count) {
        for (long_int i = 0; names && i < count; ++i) list += std::string(", ") + (names[i] ? names[i] : "");
    };
    add(d->stateNames, d->stateCount);
    add(d->derivativeNames, d->stateCount);
    add(d->algebraicNames, d->algebraicCount);
    return list;
}

// The record's start values into the request.
void keep_start_values(const sim_DATA* d, RunRequest& request)
{
    const auto values = [](const double* v, long_int n) { return std::vector<double>(v, v + (v ? n : 0)); };
    const auto texts = [](char* const* v, long_int n) {
        std::vector<std::string> kept;
        for (long_int i = 0; v && i < n; ++i) kept.emplace_back(v[i] ? v[i] : "");
        return kept;
    };
    request.states = values(d->states, d->stateCount);
    request.derivatives = values(d->statesDerivatives, d->stateCount);
    request.algebraics = values(d->algebraics, d->algebraicCount);
    request.parameters = values(d->parameters, d->parameterCount);
    request.string_parameters = texts(d->stringVariables.parameters, d->stringVariables.parameterCount);
    request.string_algebraics = texts(d->stringVariables.algebraics, d->stringVariables.algebraicCount);
}
}  // namespace

int choose_stored_variables(const char* names, const sim_DATA* d, RunRequest& request)
{
    const std::string_view list(names);
    if (list.empty()) {
        std::cerr << "Error, -output needs the names of the variables to store, separated by commas." << std::endl;
        return -1;
    }
    try {
        std::vector<bool> states(static_cast<std::size_t>(d->stateCount));
        std::vector<bool> derivatives(states.size());
        std::vector<bool> algebraics(static_cast<std::size_t>(d->algebraicCount));
        for (std::size_t first = 0;;) {
            const std::size_t comma = list.find(',', first);
            const std::string_view name =
                list.substr(first, comma == std::string_view::npos ? std::string_view::npos : comma - first);
            if (name.empty()) {
                std::cerr << "Error, -output holds an empty name in \"" << list << "\"." << std::endl;
                return -1;
            }
            // Every table is looked at: a name may stand in more than one.
            bool known = name == time_name;
            known = choose(name, d->stateNames, d->stateCount, states) || known;
            known = choose(name, d->derivativeNames, d->stateCount, derivatives) || known;
            known = choose(name, d->algebraicNames, d->algebraicCount, algebraics) || known;
            if (!known) {
                std::cerr << "Error, -output names \"" << name << "\", which is no variable of the result file; "
                          << "these are: " << names_that_can_be_stored(d) << "." << std::endl;
                return -1;
            }
            if (comma == std::string_view::npos) break;
            first = comma + 1;
        }
        request.chosen_states = indices_of(states);
        request.chosen_derivatives = indices_of(derivatives);
        request.chosen_algebraics = indices_of(algebraics);
    } catch (const std::bad_alloc&) {
        std::cerr << "Error, no memory for the variables that -output chose." << std::endl;
        return -1;
    }
    request.variables_chosen = true;
    return 0;
}

int verboseLevel(int argc, char** argv)
{
    const std::unique_ptr<char[]> value(getFlagValue("lv", argc, argv));
    if (!value) return 0;
    int level = 0;
    if (std::strstr(value.get(), "LOG_EVENTS")) level |= LOG_EVENTS;
    if (std::strstr(value.get(), "LOG_NONLIN_SYS")) level |= LOG_NONLIN_SYS;
    return level;
}

ParseOutcome parse_command_line(int argc, char** argv, const ModelTable& model, RunRequest& request,
                                const char* version, const InitText* init_text)
{
    reset_console_format();
    if (argc == 2 && flagSet("?", argc, argv)) {
        std::cout << "usage: " << argv[0] << " <-f initfile> <-r result file> -m solver:{dassl, euler}" << std::endl;
        return {false, 0};
    }

    runModel = &model;
    const ReadingRecord record(model);
    sim_DATA* data = record.data();
    if (!data) {
        std::cerr << "Error: Could not initialize the global data structure file" << std::endl;
        return {false, -1};
    }
    // The model said why it could not make its external objects.
    if (!data->externalObjects) return {false, -2};
    globalData = data;
    model.setLocalData(data);

    if (help_requested(argc, argv)) {
        print_help(std::cout, argv[0], data->modelName);
        return {false, 0};
    }
    if (version_requested(argc, argv)) {
        std::cout << version << std::endl;
        return {false, 0};
    }
    warn_about_words_not_understood(argc, argv);

    if (data->stateCount == 0 && data->algebraicCount == 0) {
        std::cerr << "No variables in the model." << std::endl;
        return {false, 1};
    }

    request.verbosity = flagSet("v", argc, argv) ? 1 : 0;
    if (const int level = verboseLevel(argc, argv)) request.verbosity = level;
    sim_verbose = request.verbosity;

    const std::string model_name = data->modelName ? data->modelName : "";
    const std::string init_file = init_text ? init_text->name : value_of("f", argc, argv, model_name + "_init.txt");
    const std::vector<std::string> set_words = getFlagValues("set", argc, argv);
    if (read_input(init_file, init_text ? &init_text->text : nullptr, data, request.start, request.stop, request.step,
                   request.outputSteps, request.method, names_set(set_words)) != 0)
        return {false, -1};
    const std::unique_ptr<char[]> tolerance{getFlagValue("tol", argc, argv)};
    if (read_command_line_settings(set_words, tolerance.get(), data, request.start, request.stop, request.step,
                                   request.outputSteps, request.tolerance, request.method) != 0)
        return {false, 2};

    request.result_file = value_of("r", argc, argv, model_name + "_res.plt");
    if (!init_text && result_is_init_file(request.result_file, init_file)) {
        std::cerr << "Error, the result file " << request.result_file << " is the init file." << std::endl;
        return {false, -1};
    }
    if (const std::unique_ptr<char[]> names{getFlagValue("output", argc, argv)};
        names && choose_stored_variables(names.get(), data, request) != 0)
        return {false, 2};

    if (const std::unique_ptr<char[]> method{getFlagValue("im", argc, argv)}) {
        request.init_method_given = true;
        request.init_method = method.get();
    }
    keep_start_values(data, request);
    return {true, 0};
}

ResultColumns result_columns(const RunRequest& request, const sim_DATA* d)
{
    ResultColumns columns;
    const auto all = [](long_int n) {
        std::vector<long_int> every(static_cast<std::size_t>(n > 0 ? n : 0));
        for (long_int i = 0; i < n; ++i) every[static_cast<std::size_t>(i)] = i;
        return every;
    };
    // A choice made on another record keeps only what this one has.
    const auto chosen = [](const std::vector<long_int>& indices, long_int n) {
        std::vector<long_int> kept;
        for (long_int i : indices)
            if (i >= 0 && i < n) kept.push_back(i);
        return kept;
    };
    columns.states = request.variables_chosen ? chosen(request.chosen_states, d->stateCount) : all(d->stateCount);
    columns.derivatives =
        request.variables_chosen ? chosen(request.chosen_derivatives, d->stateCount) : all(d->stateCount);
    columns.algebraics =
        request.variables_chosen ? chosen(request.chosen_algebraics, d->algebraicCount) : all(d->algebraicCount);
    const auto name = [](const char* const* table, long_int i) { return table && table[i] ? table[i] : ""; };
    columns.names.push_back(time_name);
    for (long_int i : columns.states) columns.names.push_back(name(d->stateNames, i));
    for (long_int i : columns.derivatives) columns.names.push_back(name(d->derivativeNames, i));
    for (long_int i : columns.algebraics) columns.names.push_back(name(d->algebraicNames, i));
    return columns;
}

std::int64_t values_per_row(const RunRequest& request, const sim_DATA* d)
{
    if (request.variables_chosen)
        return static_cast<std::int64_t>(request.chosen_states.size() + request.chosen_derivatives.size() +
                                         request.chosen_algebraics.size());
    return 2 * static_cast<std::int64_t>(d->stateCount) + d->algebraicCount;
}
