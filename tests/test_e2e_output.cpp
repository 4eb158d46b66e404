// End-to-end runs with -output: a result file that holds only the chosen
// variables, in the order of the model's tables, and is otherwise the file
// the run writes without the option; and the lists that are refused before
// anything is written.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

using namespace e2e;

namespace {

const std::string example = std::string(EXAMPLES_DIR) + "/Quenmar_init.txt";
const std::string euler_example = std::string(EXAMPLES_DIR) + "/euler.txt";

// A result file cut into its header and its data sets, each data set's text
// from its "DataSet:" line to the empty line after its rows.
struct Pieces {
    std::string header;
    // Kept as a list of name and text, not a map, so the order of the file survives and can be
    // compared.
    std::vector<std::pair<std::string, std::string>> sets;
};

// Walks from one mark to the next, each set ending where the next begins. Text without any mark
// becomes the header as a whole, since find gives npos and substr then takes everything.
Pieces pieces(const std::string& text)
{
    Pieces p;
    const std::string mark = "DataSet: ";
    std::size_t at = text.find(mark);
    p.header = text.substr(0, at);
    while (at != std::string::npos) {
        // The newline in front of the mark keeps the search from matching the current set again,
        // and from matching the mark in mid-line. In "DataSet: a\n1\n\nDataSet: b\n", at is 0,
        // next is 13 and end is 14, so set "a" keeps its empty line and the next round starts at
        // 14.
        const std::size_t next = text.find("\n" + mark, at);
        const std::size_t end = next == std::string::npos ? text.size() : next + 1;
        const std::size_t name_end = text.find('\n', at);
        p.sets.emplace_back(text.substr(at + mark.size(), name_end - at - mark.size()), text.substr(at, end - at));
        at = next == std::string::npos ? std::string::npos : next + 1;
    }
    return p;
}

// The file a run writes without -output, with only the named data sets.
std::string only(const std::string& whole, const std::vector<std::string>& names)
{
    const Pieces p = pieces(whole);
    std::string text = p.header;
    // The outer loop runs over the names, so the result follows their order and not that of the
    // file. A name without a data set adds nothing here; the comparison of set counts in the test
    // would show it.
    for (const std::string& name : names)
        for (const auto& [set, set_text] : p.sets)
            if (set == name) text += set_text;
    return text;
}

// Spelled exactly as the refusal message lists the names, so order, commas and blanks matter.
const char* const every_name = "time, $dummy, der($dummy), pulse.y, pulse.T0, pulse.T_width, trapezoid.y, "
                               "trapezoid.T0, trapezoid.counter, trapezoid.counter2";

}  // namespace

using Output = Workspace;

// Runs each init file twice, without and with the option, and builds the expected file from the
// first run's output.
TEST_F(Output, StoresOnlyTheChosenVariablesInTheOrderOfTheModel)
{
    struct Case {
        const char* what;
        std::string init;
        std::string list;
        // The data sets expected, in file order; time leads them even when the list does not name
        // it.
        std::vector<std::string> sets;
    };
    const Case cases[] = {
        {"one variable", example, "pulse.y", {"time", "pulse.y"}},
        {"the model's order, not the list's",
         example,
         "trapezoid.counter2,der($dummy),pulse.T0,$dummy",
         {"time", "$dummy", "der($dummy)", "pulse.T0", "trapezoid.counter2"}},
        {"time and a name given twice", example, "trapezoid.y,time,trapezoid.y", {"time", "trapezoid.y"}},
        {"time alone", example, "time", {"time"}},
        {"the Euler loop", euler_example, "trapezoid.y,pulse.T0", {"time", "pulse.T0", "trapezoid.y"}},
        {"every variable",
         example,
         "$dummy,der($dummy),pulse.y,pulse.T0,pulse.T_width,trapezoid.y,trapezoid.T0,trapezoid.counter,"
         "trapezoid.counter2",
         {"time", "$dummy", "der($dummy)", "pulse.y", "pulse.T0", "pulse.T_width", "trapezoid.y", "trapezoid.T0",
          "trapezoid.counter", "trapezoid.counter2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The two runs write to different names, because the whole result is still needed after
        // the second run.
        const Outcome whole = quenmar({"-f", c.init, "-r", "whole.plt"});
        ASSERT_EQ(whole.status, 0) << whole.err;
        const Outcome chosen = quenmar({"-f", c.init, "-output", c.list, "-r", "chosen.plt"});
        ASSERT_EQ(chosen.status, 0) << chosen.err;
        // Choosing variables must not change what the run prints.
        EXPECT_EQ(chosen.out, whole.out);
        EXPECT_EQ(chosen.err, whole.err);

        // The same header (the row count) and the same bytes in each data set kept.
        const std::string text = read_file(path("chosen.plt"));
        EXPECT_EQ(text, only(read_file(path("whole.plt")), c.sets));
        const ResultFile read = parse_result(text);
        // Ends the test on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ(read.sets.size(), c.sets.size());
        for (std::size_t i = 0; i < c.sets.size(); ++i) EXPECT_EQ(read.sets[i].name, c.sets[i]);
        EXPECT_GT(read.sets[0].points.size(), 1u);
        // The newline closes the number: a count of 50 would otherwise also be found in
        // "#IntervalSize=501".
        EXPECT_NE(read.header.find("#IntervalSize=" + std::to_string(read.sets[0].points.size()) + "\n"),
                  std::string::npos);
    }
}

TEST_F(Output, ListsThatNameNoStoredVariableAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* what;
        std::string list;
        std::string message;
    };
    // Starts with the quote that closes the refused name, so each case supplies the message only
    // up to that name.
    const std::string unknown = "\", which is no variable of the result file; these are: " + std::string(every_name);
    const Case cases[] = {
        {"an unknown name", "pulse.y,pulse.yy", "Error, -output names \"pulse.yy" + unknown + ".\n"},
        {"a parameter, which is not stored", "pulse.period", "Error, -output names \"pulse.period" + unknown + ".\n"},
        {"a name with a blank", "pulse.y, trapezoid.y", "Error, -output names \" trapezoid.y" + unknown + ".\n"},
        {"names differing in case", "Pulse.y", "Error, -output names \"Pulse.y" + unknown + ".\n"},
        {"an empty list", "", "Error, -output needs the names of the variables to store, separated by commas.\n"},
        {"an empty name between two", "pulse.y,,trapezoid.y",
         "Error, -output holds an empty name in \"pulse.y,,trapezoid.y\".\n"},
        {"a comma at the end", "pulse.y,", "Error, -output holds an empty name in \"pulse.y,\".\n"},
        {"a comma alone", ",", "Error, -output holds an empty name in \",\".\n"},
    };
    // Not the text of a real result, so a run that wrote one would show in the comparison.
    const std::string old_result = "an earlier result\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& init : {example, euler_example}) {
            // Written afresh for each run, so that damage from one case cannot carry into the
            // next. The temporary stream closes at the end of the statement, before the program
            // starts.
            std::ofstream(path("old.plt")) << old_result;
            const Outcome run = quenmar({"-f", init, "-r", "old.plt", "-output", c.list});
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, c.message);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(read_file(path("old.plt")), old_result);
            // Without -r the result would go to the default name, which must not appear either.
            const Outcome default_name = quenmar({"-f", init, "-output", c.list});
            EXPECT_EQ(default_name.status, 2);
            EXPECT_FALSE(std::filesystem::exists(path("Quenmar_res.plt")));
        }
    }
    // Nothing else was left in the folder (no temporary file either).
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
    // A directory iterator gives entries in no specified order, so the names are sorted before
    // they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"old.plt", "stderr.txt", "stdout.txt"}));
}
