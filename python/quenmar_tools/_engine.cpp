// quenmar_tools._engine: one run of the model Quenmar as a call from Python.
//
// run() spells the call's arguments as the program's command line words
// (-f, -set NAME=VALUE in order, -tol, -output, -im, -r), reads them with the
// program's own parse_command_line and runs the request with run_quietly, so
// that every check, message and status is the program's. The console text
// of both steps is kept instead of printed; the numerical routines' own
// diagnostics still go to the process's standard output, as they do in the
// program. Without an init file the shipped example's values are read (its
// bytes are built into the module). The rows come back as numpy arrays, and
// are written as the program's result file only when a result file is named.
//
// The runtime keeps its state in globals: runs are one at a time in a
// process, so the call keeps the GIL for its whole length.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Quenmar.h"
#include "engine.h"
#include "example_init.h"
#include "result_sink.h"
#include "run_request.h"
#include "simulation_input.h"

namespace py = pybind11;

namespace {

// The name the built-in init file goes by in messages.
constexpr const char* example_init_name = "Quenmar_init.txt";
// The program name at the head of the command line.
constexpr const char* program_name = "Quenmar";

// Python text of bytes the runtime printed: UTF-8, any other byte replaced,
// so that a message quoting a foreign byte of an init file cannot fail.
py::str text_of(const std::string& bytes)
{
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// A word of the command line from a Python value: a text as it is, a whole
// number (an int, a numpy integer) in digits, another real number as the shortest text that reads back
// as the same double (Python's repr). what names the value in the TypeError.
std::string word_of(const py::handle& value, const std::string& what)
{
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (!PyBool_Check(value.ptr())) {
        if (PyIndex_Check(value.ptr()))
            return py::str(py::int_(py::reinterpret_borrow<py::object>(value))).cast<std::string>();
        if (PyFloat_Check(value.ptr()) || PyObject_HasAttrString(value.ptr(), "__float__"))
            return py::repr(py::float_(py::reinterpret_borrow<py::object>(value))).cast<std::string>();
    }
    throw py::type_error(what + ": " + py::repr(value).cast<std::string>() + " is neither a text nor a number");
}

// A file name from a text or a path object.
std::string path_of(const py::handle& value)
{
    return py::module_::import("os").attr("fsdecode")(py::module_::import("os").attr("fspath")(value))
        .cast<std::string>();
}

// The (name, value) pairs of the settings: a mapping's items, or a sequence
// of pairs, in their order.
std::vector<std::pair<std::string, std::string>> settings_of(const py::object& settings)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (settings.is_none()) return pairs;
    const py::object items = py::isinstance<py::dict>(settings) || py::hasattr(settings, "items")
                                 ? settings.attr("items")()
                                 : settings;
    for (const py::handle item : items) {
        const bool is_pair = (py::isinstance<py::tuple>(item) || py::isinstance<py::list>(item)) && py::len(item) == 2;
        if (!is_pair)
            throw py::type_error("setting " + py::repr(item).cast<std::string>() +
                                 " is not a pair of a name and a value");
        const py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
        if (!py::isinstance<py::str>(pair[0]))
            throw py::type_error("setting name " + py::repr(pair[0]).cast<std::string>() + " is not a text");
        std::string name = pair[0].cast<std::string>();
        // -set NAME=VALUE splits at the first '=': a name holding one would
        // set another line.
        if (name.find('=') != std::string::npos)
            throw py::value_error("setting name '" + name + "' holds '=', which no init-file name does");
        std::string value = word_of(pair[1], "the value of " + name);
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

// The -output list: the names joined by commas, each checked to hold none.
std::string output_list(const py::object& output)
{
    std::vector<std::string> names;
    if (py::isinstance<py::str>(output)) {
        names.push_back(output.cast<std::string>());
    } else {
        for (const py::handle name : output) {
            if (!py::isinstance<py::str>(name))
                throw py::type_error("output name " + py::repr(name).cast<std::string>() + " is not a text");
            names.push_back(name.cast<std::string>());
        }
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].find(',') != std::string::npos)
            throw py::value_error("output name '" + names[i] + "' holds a comma, which would split it in two");
        list += (i == 0 ? "" : ",") + names[i];
    }
    return list;
}

// The sinks of a run, each noting whether the run handed its rows on (the
// program writes its result file then) and whether that succeeded.
struct Handover {
    bool closed = false;
    int status = 0;
};

class ColumnsForPython : public ColumnSink {
public:
    int close() override
    {
        handover.closed = true;
        return handover.status = ColumnSink::close();
    }
    Handover handover;
};

class FileForPython : public PlotFileSink {
public:
    using PlotFileSink::PlotFileSink;
    int close() override
    {
        handover.closed = true;
        return handover.status = PlotFileSink::close();
    }
    Handover handover;
};

// Keeps the rows in the sink's own table, handed to Python whole.
class TableForPython : public ResultSink {
public:
    int close() override
    {
        handover.closed = true;
        return handover.status = 0;
    }
    Handover handover;
};

// The rows of a sink as a 2-D array, one row per stored row, time first.
py::array_t<double> table_of(const ResultSink& sink)
{
    const std::int64_t rows = sink.rows(), width = sink.columns().width();
    py::array_t<double> array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width)});
    if (rows > 0)
        std::memcpy(array.mutable_data(), sink.table(), static_cast<std::size_t>(rows * width) * sizeof(double));
    return array;
}

// Writes the rows of a 2-D table (time first) as the program's result file,
// through the file sink and its fault handling: the rows of a run copied from
// its table, the columns named by names. 0, or -1 after the sink's message on
// standard error.
int write_rows(const std::string& path, const std::vector<std::string>& names, const double* table,
               std::int64_t rows)
{
    ResultColumns columns;
    columns.names = names;
    // The rows are copied whole, so the record's indices are never read: any
    // name after the time stands for one column.
    columns.algebraics.assign(names.size() - 1, 0);
    PlotFileSink file(path);
    const std::int64_t width = columns.width();
    if (file.open(columns, rows, width - 1) != 0) return -1;
    for (std::int64_t r = 0; r < rows; ++r)
        if (!file.add_row(table + r * width)) return -1;
    return file.close();
}

py::dict write_result_for_python(const py::object& path, const py::sequence& names, const py::object& table)
{
    std::vector<std::string> texts;
    for (const py::handle name : names) {
        if (!py::isinstance<py::str>(name))
            throw py::type_error("name " + py::repr(name).cast<std::string>() + " is not a text");
        texts.push_back(name.cast<std::string>());
    }
    const auto rows = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(table);
    if (!rows || rows.ndim() != 2 || rows.shape(1) != static_cast<py::ssize_t>(texts.size()) || texts.empty() ||
        texts[0] != "time")
        throw py::value_error("table: give a 2-D array of one column per name, the first named time");
    const std::string file = path_of(path);
    int status;
    std::string out, err;
    {
        const ConsoleCapture console;
        status = write_rows(file, texts, rows.data(), rows.shape(0));
        out = console.out();
        err = console.err();
    }
    py::dict written;
    written["status"] = status;
    written["message"] = text_of(first_line(err).empty() ? first_line(out) : first_line(err));
    return written;
}

py::array_t<double> array_of(const std::vector<double>& values)
{
    py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(double));
    return array;
}

// Column c of the sink's table.
py::array_t<double> array_of(const ResultSink& sink, std::int64_t c)
{
    const std::int64_t rows = sink.rows();
    py::array_t<double> array(static_cast<py::ssize_t>(rows));
    double* out = array.mutable_data();
    for (std::int64_t r = 0; r < rows; ++r) out[r] = sink.value(r, c);
    return array;
}

// The status as the shell sees the program's exit status: 0 to 255 (-1 is
// 255).
int exit_status(int status) { return status & 0xff; }

py::dict run_for_python(const py::object& settings, const py::object& tol, const py::object& output,
                        const py::object& init, const py::object& result_file, const py::object& init_method,
                        const py::object& init_text, const std::string& init_name, bool as_table)
{
    if (!init_text.is_none() && !init.is_none()) throw py::type_error("give init or init_text, not both");
    if (as_table && !result_file.is_none()) throw py::type_error("give table or result_file, not both");
    // The command line, as the program would be started for this run.
    std::vector<std::string> words{program_name};
    if (!init.is_none()) words.insert(words.end(), {"-f", path_of(init)});
    for (const auto& [name, value] : settings_of(settings)) words.insert(words.end(), {"-set", name + "=" + value});
    if (!tol.is_none()) words.insert(words.end(), {"-tol", word_of(tol, "tol")});
    if (!output.is_none()) words.insert(words.end(), {"-output", output_list(output)});
    if (!init_method.is_none()) {
        if (!py::isinstance<py::str>(init_method)) throw py::type_error("init_method is not a text");
        words.insert(words.end(), {"-im", init_method.cast<std::string>()});
    }
    if (!result_file.is_none()) words.insert(words.end(), {"-r", path_of(result_file)});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    static const InitText example{example_init_name,
                                  std::string(reinterpret_cast<const char*>(example_init_bytes), example_init_size)};
    RunRequest request;
    ParseOutcome parsed;
    std::string out, err;
    {
        const ConsoleCapture console;
        InitText given;
        if (!init_text.is_none()) given = InitText{init_name, init_text.cast<std::string>()};
        parsed = parse_command_line(argc, argv.data(), quenmar_model, request, QUENMAR_ENGINE_VERSION,
                                    !init_text.is_none() ? &given : init.is_none() ? &example : nullptr);
        out = console.out();
        err = console.err();
    }

    int status = parsed.status;
    std::unique_ptr<ResultSink> sink;
    const Handover* handover = nullptr;
    const ColumnsForPython* columns_sink = nullptr;
    if (parsed.run) {
        if (as_table) {
            auto table = std::make_unique<TableForPython>();
            handover = &table->handover;
            sink = std::move(table);
        } else if (result_file.is_none()) {
            auto columns = std::make_unique<ColumnsForPython>();
            handover = &columns->handover;
            columns_sink = columns.get();
            sink = std::move(columns);
        } else {
            auto file = std::make_unique<FileForPython>(request.result_file);
            handover = &file->handover;
            sink = std::move(file);
        }
        const RunReport report = run_quietly(request, quenmar_model, *sink);
        status = report.status;
        out += report.out;
        err += report.err;
    }

    // The rows count when the run handed them on and they were kept whole:
    // when the program would have left its result file.
    py::list names, columns;
    const bool kept = handover && handover->closed && handover->status == 0;
    py::object table = py::none();
    if (kept && as_table) {
        for (const std::string& name : sink->columns().names) names.append(text_of(name));
        table = table_of(*sink);
    } else if (kept) {
        for (const std::string& name : sink->columns().names) names.append(text_of(name));
        const std::int64_t width = sink->columns().width();
        for (std::int64_t c = 0; c < width; ++c) {
            if (columns_sink)
                columns.append(array_of(columns_sink->values()[static_cast<std::size_t>(c)]));
            else
                columns.append(array_of(*sink, c));
        }
    }

    // The numerical routines' diagnostics are out before the call returns,
    // also where this process's standard output is a pipe or a file.
    std::fflush(stdout);

    std::string message = first_line(err);
    if (message.empty()) message = first_line(out);
    py::dict outcome;
    outcome["status"] = exit_status(status);
    outcome["message"] = text_of(message);
    outcome["stdout"] = text_of(out);
    outcome["stderr"] = text_of(err);
    outcome["kept"] = kept;
    outcome["names"] = names;
    outcome["columns"] = columns;
    outcome["table"] = table;
    return outcome;
}

// The values as the result file holds them: each written as the writer
// writes numbers (printf's %.16g) and read back, so that what is computed
// from them is what the program's result file gives.
py::array_t<double> as_stored(const py::object& values)
{
    const auto given = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!given) throw py::type_error("as_stored: give an array of numbers");
    py::array_t<double> stored(std::vector<py::ssize_t>(given.shape(), given.shape() + given.ndim()));
    const double* in = given.data();
    double* out = stored.mutable_data();
    char text[32];
    for (py::ssize_t i = 0; i < given.size(); ++i) {
        const double value = in[i];
        if (!std::isfinite(value)) {
            out[i] = value;
            continue;
        }
        const char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 16).ptr;
        std::from_chars(text, end, out[i]);
    }
    return stored;
}

// The init file's layout as Quenmar_layout prints it: a line per init-file
// line, its number, kind and name, from the reader's own walk.
py::str layout_text()
{
    sim_DATA* data = quenmar_model.initializeDataStruc(DF_ALL);
    if (!data) throw std::runtime_error("the model record cannot be allocated");
    std::string text;
    for (const InitFileLine& line : init_file_layout(data))
        text += std::to_string(line.number) + ' ' + kind_name(line.kind) + ' ' + line.name + '\n';
    quenmar_model.deInitializeDataStruc(data, DF_ALL);
    delete data;
    return text_of(text);
}

}  // namespace

PYBIND11_MODULE(_engine, module)
{
    module.doc() = "One run of the model Quenmar in this process, read and checked as the program reads its "
                   "command line (see run).";
    module.attr("EXAMPLE_INIT_NAME") = example_init_name;
    // What the program's -version line says of the engine built into the module.
    module.attr("VERSION") = QUENMAR_ENGINE_VERSION;
    module.attr("example_init_text") =
        text_of(std::string(reinterpret_cast<const char*>(example_init_bytes), example_init_size));
    module.def("as_stored", &as_stored, py::arg("values"),
               "The values (an array of numbers) as the result file holds them: each written as %.16g and read "
               "back; infinities and NaN as they are.");
    module.def("layout", &layout_text,
               "The init file's layout, as Quenmar_layout prints it: one line per init-file line, its number, kind "
               "(real, integer, string) and name.");
    module.def("write_result", &write_result_for_python, py::arg("path"), py::arg("names"), py::arg("table"),
               R"(Writes rows as the program writes its result file (a temporary
file beside path that replaces it when complete): names "time" first, table
a 2-D array of one row per stored row and one column per name. Returns a
dict of status (0, or -1 when the file could not be written) and message
(the line saying why).)");
    module.def("run", &run_for_python, py::kw_only(), py::arg("settings") = py::none(), py::arg("tol") = py::none(),
               py::arg("output") = py::none(), py::arg("init") = py::none(), py::arg("result_file") = py::none(),
               py::arg("init_method") = py::none(), py::arg("init_text") = py::none(),
               py::arg("init_name") = "init.txt", py::arg("table") = false,
               R"(Runs the model once, as the program runs for the command line
  Quenmar [-f INIT] [-set NAME=VALUE]... [-tol TOL] [-output NAMES] [-im METHOD] [-r RESULT_FILE]
and returns what it did. One run at a time: the call holds the GIL.

settings: (name, value) pairs, or a mapping, of init-file names and values,
  each becoming -set NAME=VALUE in order (start, stop, step and method are
  settings too); a value is a text, or a number (a real number as the
  shortest text that reads back as the same double).
tol: -tol, a number or its text; None for the program's default.
output: the names of the variables to store (-output), or one name as a
  text; None stores every variable.
init: the init file (-f); None reads the shipped example's values
  (EXAMPLE_INIT_NAME in messages).
result_file: where to write the program's result file (-r); None writes
  no file.
init_method: -im, e.g. "simplex" or "newuoa".
init_text: the init file's text (or bytes) instead of a file, init_name
  naming it in messages.
table: keep the rows as one 2-D array under "table" (rows x names, time
  first) instead of one array per name; no result_file then.

Returns a dict:
  status: the program's exit status as the shell sees it, 0 to 255 (a
    status of -1 is 255);
  message: the first line of stderr that is not blank, else of stdout;
  stdout, stderr: the runtime's console text (the numerical routines'
    diagnostics go to the process's standard output);
  kept: whether the run handed its rows on (the program writes its result
    file then: after success, and after some failures, e.g. an integrator
    failure);
  names: the result's names, "time" first ([] unless kept);
  columns: one numpy float64 array per name ([] unless kept or with
    table);
  table: the rows as a 2-D float64 array (None unless table and kept).

Raises TypeError or ValueError for an argument that cannot be spelt as
the program's words (a name holding '=', an output name holding ',').)");
}
