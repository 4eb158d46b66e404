// The result sinks over a hand-made record: rows in the order stored, a
// table that grows instead of dropping rows, sizes that cannot be
// represented, the plot file's exact layout, number format and errors, the
// ending signals and disk faults around its write, and the column sink,
// which holds in memory the same rows the plot file writes. Rows reach a
// sink as a run stores them (remember_point_and_store_row() into runSink),
// or through add() where the memory of the last points is not the subject.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dassl_helpers.h"
#include "model_interface.h"
#include "result_sink.h"
#include "run_request.h"

namespace {

// A record with nx states and ny algebraics named x0.., y0...
struct HandRecord {
    // Sizes each vector once, then stores raw pointers to their elements in the record. The
    // pointers are valid only while this object lives and its vectors keep their storage. A copy
    // of a HandRecord would carry pointers into the original, which is why the helpers take it by
    // reference.
    HandRecord(long_int nx, long_int ny)
        : states(nx), derivatives(nx), algebraics(ny), old_states(nx), old_states2(nx), old_derivatives(nx),
          old_derivatives2(nx), old_algebraics(ny), old_algebraics2(ny)
    {
        for (long_int i = 0; i < nx; ++i) {
            state_names.push_back("x" + std::to_string(i));
            derivative_names.push_back("der(x" + std::to_string(i) + ")");
        }
        for (long_int i = 0; i < ny; ++i) algebraic_names.push_back("y" + std::to_string(i));
        // The pointer tables are filled only after the name vectors are complete. A push_back that
        // reallocates moves the strings, and a c_str() taken earlier could then point at freed
        // memory.
        for (const std::string& n : state_names) state_name_table.push_back(n.c_str());
        for (const std::string& n : derivative_names) derivative_name_table.push_back(n.c_str());
        for (const std::string& n : algebraic_names) algebraic_name_table.push_back(n.c_str());

        record.stateCount = nx;
        record.algebraicCount = ny;
        record.states = states.data();
        record.statesDerivatives = derivatives.data();
        record.algebraics = algebraics.data();
        record.oldStates = old_states.data();
        record.oldStates2 = old_states2.data();
        record.oldStatesDerivatives = old_derivatives.data();
        record.oldStatesDerivatives2 = old_derivatives2.data();
        record.oldAlgebraics = old_algebraics.data();
        record.oldAlgebraics2 = old_algebraics2.data();
        // NaN marks that no point has been remembered yet: it compares unequal to every time,
        // itself included, so no real time can match it by accident.
        // StoringARowKeepsTheValuesOfTheLastStoredPoints shows oldTime and oldTime2 being replaced
        // by real times.
        record.oldTime = record.oldTime2 = std::numeric_limits<double>::quiet_NaN();
        record.stateNames = state_name_table.data();
        record.derivativeNames = derivative_name_table.data();
        record.algebraicNames = algebraic_name_table.data();
    }

    std::vector<double> states, derivatives, algebraics;
    std::vector<double> old_states, old_states2, old_derivatives, old_derivatives2, old_algebraics, old_algebraics2;
    std::vector<std::string> state_names, derivative_names, algebraic_names;
    std::vector<const char*> state_name_table, derivative_name_table, algebraic_name_table;
    // The braces value-initialise the record, so members that the constructor does not set are not
    // left indeterminate.
    sim_DATA record{};
};

// Opens the sink for the columns a run with these settings stores from the record,
// with the size figure the run would give.
int open_for(ResultSink& sink, const HandRecord& r, std::int64_t planned_rows, const RunRequest& settings = RunRequest())
{
    // The columns and the values per row are separate arguments: the columns decide what a row
    // holds, the figure goes into the size reported when the table cannot be allocated. Both are
    // computed here from the same settings, so they agree;
    // SizesTheTableCannotHoldAreAllocationFailures calls open() itself to give figures that do
    // not.
    return sink.open(result_columns(settings, &r.record), planned_rows, values_per_row(settings, &r.record));
}

// Returns the bytes unchanged, without newline translation. A file that is missing gives an empty
// string just as an empty one does, so a test that must tell them apart has to check for existence
// itself.
std::string contents_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of one data set, without its "DataSet:" line and closing empty line.
std::vector<std::string> data_set(const std::string& file, const std::string& name)
{
    // The order of the three tests in the loop matters. The heading is compared last, so it is not
    // collected itself, and an empty line ends the search only once inside the set, so the empty
    // line after "XLabel: t" is passed over. An unknown name gives an empty vector, the same as a
    // data set without rows.
    std::istringstream in(file);
    std::vector<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (inside && line.empty()) break;
        if (inside) lines.push_back(line);
        if (line == "DataSet: " + name) inside = true;
    }
    return lines;
}

// Every data set of a plot file in file order: its name and its lines.
struct DataSet {
    std::string name;
    std::vector<std::string> lines;
};

std::vector<DataSet> data_sets(const std::string& file)
{
    std::istringstream in(file);
    std::vector<DataSet> sets;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 can only match at the start of the line, so this is a prefix test.
        // The prefix "DataSet: " is 9 characters long, hence substr(9) for the name. Header lines
        // come before any heading, while inside is still false, and are dropped; thus sets.back()
        // is never called on an empty vector.
        if (line.rfind("DataSet: ", 0) == 0) {
            sets.push_back({line.substr(9), {}});
            inside = true;
        } else if (line.empty()) {
            inside = false;
        } else if (inside) {
            sets.back().lines.push_back(line);
        }
    }
    return sets;
}

// A number as the plot file writes it, printf's %.16g.
std::string sixteen_digits(double value)
{
    // The longest text %.16g makes of a double is about 23 characters: a sign, one digit, a point,
    // 15 digits and an exponent such as e+308. 64 bytes therefore never truncate.
    char text[64];
    std::snprintf(text, sizeof text, "%.16g", value);
    return text;
}

// Compares representations, not values: 0.0 and -0.0 differ here although == calls them equal, and
// a NaN matches a copy of itself although == would say no.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gives each test a plot file path of its own and a sink that writes to it. A test either calls
// use() and stores through the run's globals, or hands the record to add() directly; write() then
// closes the sink and returns both its status and what it printed. The globals point at objects of
// the running test, so they must not outlive it.
class ResultStore : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The record that globalData points at is a local of the test body and is already
        // destroyed by now, and the sink goes with the fixture. Clearing both pointers keeps the
        // next test from reaching dead objects. The file may not exist, so the result of remove()
        // is ignored.
        runSink = nullptr;
        globalData = nullptr;
        std::remove(path.c_str());
    }

    // The record becomes the run's record and the fixture's sink the run's
    // sink: what remember_point_and_store_row() stores into.
    void use(HandRecord& r)
    {
        globalData = &r.record;
        runSink = &sink;
    }

    // Closes the fixture's sink, which writes its plot file.
    int write(std::string& errors)
    {
        ::testing::internal::CaptureStderr();
        // The capture has to end before the caller asserts anything, so the status is kept and
        // returned instead of being checked here. Callers stream the errors into their assertion,
        // which shows the sink's own message when a write fails unexpectedly.
        const int status = sink.close();
        errors = ::testing::internal::GetCapturedStderr();
        return status;
    }

    // The path is declared before the sink because members are initialised in declaration order
    // and the sink is built from it. The test's name in the file name keeps different tests from
    // sharing a file.
    std::string path = ::testing::TempDir() + "quenmar_result_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".plt";
    PlotFileSink sink{path};
};

using ResultStoreDeathTest = ResultStore;

TEST_F(ResultStore, WritesThePtolemyLayout)
{
    HandRecord r(1, 1);
    use(r);
    ASSERT_EQ(open_for(sink, r, 2), 0);
    r.record.time = 0;
    r.states[0] = 1;
    r.derivatives[0] = 0.5;
    r.algebraics[0] = 2;
    ASSERT_TRUE(remember_point_and_store_row());
    r.record.time = 0.05;
    r.states[0] = 1.025;
    // The derivative is left at 0.5 on purpose: the second row must take the record's current
    // value again, so der(x0) shows 0.5 at both times.
    r.algebraics[0] = -3;
    ASSERT_TRUE(remember_point_and_store_row());
    EXPECT_EQ(sink.rows(), 2);

    // The old file is written after open() and after both rows, so only the close can replace it.
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it
    // before the sink writes.
    std::ofstream(path) << std::string(10000, 'o');  // an older, longer file is replaced
    std::string errors;
    ASSERT_EQ(write(errors), 0) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(contents_of(path),
              "#Ptolemy Plot file, generated by Tessivar\n"
              "#IntervalSize=2\n"
              "TitleText: Tessivar simulation plot\n"
              "XLabel: t\n"
              "\n"
              "DataSet: time\n"
              "0, 0\n"
              "0.05, 0.05\n"
              "\n"
              "DataSet: x0\n"
              "0, 1\n"
              "0.05, 1.025\n"
              "\n"
              "DataSet: der(x0)\n"
              "0, 0.5\n"
              "0.05, 0.5\n"
              "\n"
              "DataSet: y0\n"
              "0, 2\n"
              "0.05, -3\n"
              "\n");
}

TEST_F(ResultStore, DataSetsFollowStatesDerivativesAlgebraicsInIndexOrder)
{
    HandRecord r(2, 3);
    use(r);
    ASSERT_EQ(open_for(sink, r, 1), 0);
    r.record.time = 1.5;
    r.states = {1, 2};
    r.derivatives = {3, 4};
    r.algebraics = {5, 6, 7};
    // The pointers are taken again in case the assignments above moved the vectors' storage; the
    // record would otherwise still read the old one.
    r.record.states = r.states.data();
    r.record.statesDerivatives = r.derivatives.data();
    r.record.algebraics = r.algebraics.data();
    ASSERT_TRUE(remember_point_and_store_row());
    std::string errors;
    ASSERT_EQ(write(errors), 0) << errors;
    const std::string file = contents_of(path);

    const char* names[] = {"x0", "x1", "der(x0)", "der(x1)", "y0", "y1", "y2"};
    std::size_t previous = file.find("DataSet: time\n");
    ASSERT_NE(previous, std::string::npos);
    // The values 1 to 7 were given in the expected order of the data sets, so set k must hold k +
    // 1: x0 has 1, der(x0) has 3 and y2 has 7. Comparing each heading's position with the one
    // before proves the order, and the value proves that the heading stands over the right column.
    for (int k = 0; k < 7; ++k) {
        const std::size_t at = file.find(std::string("DataSet: ") + names[k] + "\n");
        ASSERT_NE(at, std::string::npos) << names[k];
        EXPECT_GT(at, previous) << names[k];
        previous = at;
        EXPECT_EQ(data_set(file, names[k]), std::vector<std::string>{"1.5, " + std::to_string(k + 1)});
    }
}

// With -output the table holds the time and the chosen variables alone, in
// the order of the record's vectors, also when it grows; settings without a
// choice store every variable again.
TEST_F(ResultStore, OnlyTheChosenVariablesAreStoredAndWritten)
{
    HandRecord r(2, 3);
    use(r);
    RunRequest settings;
    // The list is out of order, names the time and repeats y2. What remains is five columns in
    // record order: time, x1, der(x0), y0, y2.
    ASSERT_EQ(choose_stored_variables("y2,x1,der(x0),time,y0,y2", &r.record, settings), 0);
    ASSERT_EQ(open_for(sink, r, 1, settings), 0);
    // Forty rows against one planned place force the table to grow, so a mistake in the row width
    // while moving rows would show in the values below.
    constexpr int rows = 40;
    for (int k = 0; k < rows; ++k) {
        r.record.time = k;
        r.states = {10.0 + k, 20.0 + k};
        r.derivatives = {30.0 + k, 40.0 + k};
        r.algebraics = {50.0 + k, 60.0 + k, 70.0 + k};
        ASSERT_TRUE(remember_point_and_store_row());
    }
    EXPECT_EQ(sink.rows(), rows);
    ASSERT_EQ(sink.columns().width(), 5);
    for (int k = 0; k < rows; ++k) {
        std::vector<double> row;
        for (int c = 0; c < 5; ++c) row.push_back(sink.value(k, c));
        // Each variable has its own tens digit as base, so a value tells which variable it came
        // from: row 3 must read 3, 23, 33, 53, 73.
        ASSERT_EQ(row, (std::vector<double>{1.0 * k, 20.0 + k, 30.0 + k, 50.0 + k, 70.0 + k})) << k;
    }
    std::string errors;
    ASSERT_EQ(write(errors), 0) << errors;
    const std::string file = contents_of(path);
    std::vector<std::string> names;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("DataSet: ", 0) == 0) names.push_back(line.substr(9));
    EXPECT_EQ(names, (std::vector<std::string>{"time", "x1", "der(x0)", "y0", "y2"}));
    EXPECT_EQ(file.substr(0, file.find("DataSet: ")),
              "#Ptolemy Plot file, generated by Tessivar\n#IntervalSize=40\nTitleText: Tessivar simulation plot\n"
              "XLabel: t\n\n");
    EXPECT_EQ(data_set(file, "y2").back(), "39, 109");

    // The same sink is opened again without a choice, so its width goes from 5 to 8: the time, two
    // states, two derivatives and three algebraics. The record still holds the values of k = 39,
    // which is why the single row runs from 39 to 109 in steps of ten.
    ASSERT_EQ(open_for(sink, r, 1, RunRequest()), 0);
    ASSERT_TRUE(remember_point_and_store_row());
    ASSERT_EQ(sink.columns().width(), 8);
    std::vector<double> row;
    for (int c = 0; c < 8; ++c) row.push_back(sink.value(0, c));
    EXPECT_EQ(row, (std::vector<double>{39, 49, 59, 69, 79, 89, 99, 109}));
}

TEST_F(ResultStore, ListsNamingNoStoredVariableAreRefusedAndChangeNothing)
{
    HandRecord r(1, 2);
    use(r);
    const std::string known = "; these are: time, x0, der(x0), y0, y1.\n";
    struct Case {
        const char* list;
        std::string message;
    };
    // The cases separate three refusals: a name that is unknown, a list that is empty, and an
    // empty name between or before commas. "x0 " is refused because the blank counts as part of
    // the name; names are not trimmed. The messages quote the offending name or the whole list.
    const Case cases[] = {
        {"y0,z", "Error, -output names \"z\", which is no variable of the result file" + known},
        {"x0 ", "Error, -output names \"x0 \", which is no variable of the result file" + known},
        {"", "Error, -output needs the names of the variables to store, separated by commas.\n"},
        {",y0", "Error, -output holds an empty name in \",y0\".\n"},
        {"y0,,y1", "Error, -output holds an empty name in \"y0,,y1\".\n"},
    };
    RunRequest settings;
    // A valid choice is made first so that the refused lists have something to damage. The same
    // settings object goes through every case and is used to open the sink afterwards.
    ASSERT_EQ(choose_stored_variables("y1", &r.record, settings), 0);
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_NE(choose_stored_variables(c.list, &r.record, settings), 0) << c.list;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    }
    // The earlier choice stands.
    ASSERT_EQ(open_for(sink, r, 1, settings), 0);
    r.algebraics = {5, 6};
    ASSERT_TRUE(remember_point_and_store_row());
    // Two columns, though only y1 was chosen: the time is stored whether or not the list names it.
    // Column 1 holding 6, the value of y1, shows that the choice of y1 survived all the refusals.
    EXPECT_EQ(sink.columns().width(), 2);
    EXPECT_EQ(sink.value(0, 1), 6);
}

// A table too large to index reports the size of the chosen columns.
TEST_F(ResultStore, TheSizeOfATableTooLargeCountsTheChosenVariables)
{
    HandRecord r(1, 7);
    RunRequest settings;
    ASSERT_EQ(choose_stored_variables("x0,y3,y6", &r.record, settings), 0);
    ::testing::internal::CaptureStderr();
    // The reported figure counts the chosen variables but not the time: 3 variables times
    // 1000000000 rows give 3000000000, while a stored row holds four doubles.
    EXPECT_EQ(open_for(sink, r, 1000000000, settings), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error allocating simulation result data of size 3000000000\n");
}

TEST_F(ResultStore, NumbersAreWrittenWithSixteenSignificantDigits)
{
    struct Case {
        double value;
        const char* text;
    };
    // The list covers the points where %.16g changes form. 0.0001 stays decimal and 1e-5 gets an
    // exponent; 1e15 is written out and 1e16 is not. 0.1 + 0.2 differs from 0.3 only in the 17th
    // digit, so it reads "0.3". The ends of the range, negative zero and the infinities follow.
    const Case cases[] = {
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0, "0.6666666666666666"},
        {0.1 + 0.2, "0.3"},
        {1e-5, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012345678901234567, "0.0001234567890123457"},
        {1e15, "1000000000000000"},
        {1e16, "1e+16"},
        {123456789012345678.0, "1.234567890123457e+17"},
        {-2.5, "-2.5"},
        {-0.0, "-0"},
        {5e-324, "4.940656458412465e-324"},
        {1.7976931348623157e308, "1.797693134862316e+308"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
    };
    // Without states and algebraics the time is the only column. Each number is stored as the
    // time, so its line in the time data set shows the text twice, once as abscissa and once as
    // value.
    HandRecord r(0, 0);
    use(r);
    ASSERT_EQ(open_for(sink, r, 0), 0);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        r.record.time = c.value;
        ASSERT_TRUE(remember_point_and_store_row());
        expected.push_back(std::string(c.text) + ", " + c.text);
    }
    std::string errors;
    ASSERT_EQ(write(errors), 0) << errors;
    EXPECT_EQ(data_set(contents_of(path), "time"), expected);
}

// A value repeated in a column is written from the text of its first row;
// only the very same bits may share a text (not 0.0 and -0.0).
TEST_F(ResultStore, RepeatedValuesOfAColumnAreWrittenAsEachAlone)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Neighbours are chosen to catch a wrongly shared text: 0.0 beside -0.0 compares equal but
    // prints differently, a NaN never compares equal to itself, and 0.1 + 0.2 beside 0.3 has other
    // bits but the same 16 digits. The return to 0.0 after -0.0 checks that the earlier text is
    // not carried on.
    const double column[] = {0.0, 0.0, -0.0, -0.0, 0.0, 1.0 / 3.0, 1.0 / 3.0, 0.1 + 0.2, 0.3, nan, nan, -nan, 1e-5};
    HandRecord r(0, 1);
    use(r);
    ASSERT_EQ(open_for(sink, r, 0), 0);
    std::vector<std::string> expected;
    for (double value : column) {
        r.record.time = 2.0;
        r.algebraics[0] = value;
        ASSERT_TRUE(remember_point_and_store_row());
        // The expected text is formatted afresh for every row, without any reuse, so the file is
        // compared with what each value gives alone.
        expected.push_back("2, " + sixteen_digits(value));
    }
    std::string errors;
    ASSERT_EQ(write(errors), 0) << errors;
    EXPECT_EQ(data_set(contents_of(path), "y0"), expected);
}

TEST_F(ResultStore, NoRowsStillGiveTheHeaderAndEveryDataSet)
{
    HandRecord r(1, 2);
    use(r);
    // Ten rows are planned and none is stored. The header must then say IntervalSize=0, because it
    // counts stored rows, not planned ones.
    ASSERT_EQ(open_for(sink, r, 10), 0);
    std::string errors;
    ASSERT_EQ(write(errors), 0) << errors;
    EXPECT_EQ(contents_of(path),
              "#Ptolemy Plot file, generated by Tessivar\n#IntervalSize=0\nTitleText: Tessivar simulation plot\n"
              "XLabel: t\n\nDataSet: time\n\nDataSet: x0\n\nDataSet: der(x0)\n\nDataSet: y0\n\nDataSet: y1\n\n");
}

TEST_F(ResultStore, TheTableGrowsSoThatNoRowIsLost)
{
    struct Case {
        long_int planned;
        int stored;
    };
    // Fewer places than rows: none at all, the eight initial-event rows and
    // two more in ten places, and a long event-heavy run.
    const Case cases[] = {{0, 1}, {0, 3}, {10, 11}, {2, 1000}, {1, 40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.planned << " places, " << c.stored << " rows");
        HandRecord r(1, 1);
        use(r);
        ASSERT_EQ(open_for(sink, r, c.planned), 0);
        // Directly after open() the capacity is exactly the planned count, even when that is 0;
        // only storing rows may raise it.
        EXPECT_EQ(sink.capacity(), c.planned);
        ::testing::internal::CaptureStdout();
        for (int k = 0; k < c.stored; ++k) {
            r.record.time = k * 0.5;
            r.states[0] = k;
            r.derivatives[0] = -k;
            r.algebraics[0] = 2 * k;
            ASSERT_TRUE(remember_point_and_store_row()) << k;
        }
        // The refusal "Too many points" goes to standard output, so silence there shows that
        // growing the table is no event worth reporting.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(sink.rows(), c.stored);
        EXPECT_GE(sink.capacity(), c.stored);
        ASSERT_EQ(sink.columns().width(), 4);
        // Every row is read back, not just the last, since growing must carry the earlier rows
        // over unchanged. The four columns are the time, x0, der(x0) and y0, each a different
        // function of k, so swapped columns or shifted rows cannot pass.
        for (int k = 0; k < c.stored; ++k) {
            ASSERT_EQ(sink.value(k, 0), k * 0.5);
            ASSERT_EQ(sink.value(k, 1), k);
            ASSERT_EQ(sink.value(k, 2), -k);
            ASSERT_EQ(sink.value(k, 3), 2 * k);
        }
        std::string errors;
        ASSERT_EQ(write(errors), 0) << errors;
        const std::vector<std::string> lines = data_set(contents_of(path), "y0");
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.stored));
        // The last line is built from integers instead of printf, which keeps it independent of
        // the number format. With 1000 rows the last k is 999: 999 / 2 is 499, the odd remainder
        // adds ".5", and the line is "499.5, 1998".
        EXPECT_EQ(lines.back(), std::to_string((c.stored - 1) / 2) + ((c.stored - 1) % 2 ? ".5" : "") + ", " +
                                    std::to_string(2 * (c.stored - 1)));
    }
}

TEST_F(ResultStore, RowsOfEqualTimesAreAllKept)
{
    HandRecord r(1, 0);
    use(r);
    ASSERT_EQ(open_for(sink, r, 3), 0);
    // The time stays at 1 for all three rows, as it does when events change values without time
    // passing. The rows must be neither merged nor reordered, so x0 has to read 1, 2, 3.
    r.record.time = 1;
    for (double x : {1.0, 2.0, 3.0}) {
        r.states[0] = x;
        ASSERT_TRUE(remember_point_and_store_row());
    }
    std::string errors;
    ASSERT_EQ(write(errors), 0) << errors;
    const std::string file = contents_of(path);
    EXPECT_EQ(data_set(file, "time"), (std::vector<std::string>{"1, 1", "1, 1", "1, 1"}));
    EXPECT_EQ(data_set(file, "x0"), (std::vector<std::string>{"1, 1", "1, 2", "1, 3"}));
}

TEST_F(ResultStore, StoringARowKeepsTheValuesOfTheLastStoredPoints)
{
    HandRecord r(1, 1);
    use(r);
    ASSERT_EQ(open_for(sink, r, 4), 0);
    r.record.time = 0.5;
    r.states[0] = 7;
    r.algebraics[0] = 8;
    ASSERT_TRUE(remember_point_and_store_row());
    // Storing a row also copies the point into the old values, and the former old values into
    // old2. After the first call old holds time 0.5 and x0 = 7; after the second, old2 holds those
    // and old holds x0 = 9.
    EXPECT_EQ(r.record.oldTime, 0.5);
    EXPECT_EQ(r.old_states[0], 7);
    EXPECT_EQ(r.old_algebraics[0], 8);
    r.record.time = 1.0;
    r.states[0] = 9;
    ASSERT_TRUE(remember_point_and_store_row());
    EXPECT_EQ(r.record.oldTime2, 0.5);
    EXPECT_EQ(r.old_states2[0], 7);
    EXPECT_EQ(r.old_states[0], 9);
}

TEST_F(ResultStore, ANegativeCountWarnsAndUsesItsSize)
{
    HandRecord r(1, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open_for(sink, r, -7), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning automatic output steps not supported in Tessivar yet.\n"
              "Attempt to solve this by allocating large amount of result data.\n");
    // The count -7 is taken as 7 places, after a warning on standard error, and open() still
    // succeeds. The table exists at once although it holds no row.
    EXPECT_EQ(sink.capacity(), 7);
    EXPECT_EQ(sink.rows(), 0);
    EXPECT_NE(sink.table(), nullptr);
}

// The figure printed is the rows times the values per row, as the record's
// columns count them or as the caller gives it; figures beyond 64 bits are
// printed whole, not wrapped around.
TEST_F(ResultStore, SizesTheTableCannotHoldAreAllocationFailures)
{
    struct Case {
        std::int64_t planned;
        std::optional<std::int64_t> given_per_row;  // none: 9, from the record's 1 state and 7 algebraics
        const char* messages;
    };
    // The cast makes the product 64 bits wide; 3 * INT_MAX in int arithmetic would overflow.
    constexpr std::int64_t three_int_max = 3 * static_cast<std::int64_t>(INT_MAX);
    constexpr std::int64_t three_int_min = 3 * static_cast<std::int64_t>(INT_MIN);
    // The refusal depends on the doubles to store, the message on the rows times the given figure,
    // so the two can disagree. INT_MAX / 10 + 1 is 214748365 rows: at ten doubles each that is
    // 2147483650, three more than INT_MAX, while the message says 214748365 * 9 = 1932735285,
    // which would fit. INT_MIN is first turned into 2147483648 rows, which makes 19327352832.
    const Case cases[] = {
        {5000000000000000010, std::nullopt, "Error allocating simulation result data of size 45000000000000000090\n"},
        {INT64_MAX, three_int_max, "Error allocating simulation result data of size 59421121858028137078151184387\n"},
        // More doubles than the table's int position can count: by far, and
        // by one row of ten.
        {300000000, std::nullopt, "Error allocating simulation result data of size 2700000000\n"},
        {INT_MAX / 10 + 1, std::nullopt, "Error allocating simulation result data of size 1932735285\n"},
        {INT_MAX, three_int_max, "Error allocating simulation result data of size 13835058042397261827\n"},
        {INT_MIN, std::nullopt,
         "Warning automatic output steps not supported in Tessivar yet.\n"
         "Attempt to solve this by allocating large amount of result data.\n"
         "Error allocating simulation result data of size 19327352832\n"},
        {INT_MAX, three_int_min, "Error allocating simulation result data of size -13835058048839712768\n"},
    };
    HandRecord r(1, 7);
    const ResultColumns columns = result_columns(RunRequest(), &r.record);
    // One state, its derivative and seven algebraics make 9. The time is not counted, so the
    // table's rows are one double wider, ten in all.
    ASSERT_EQ(values_per_row(RunRequest(), &r.record), 9);
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sink.open(columns, c.planned, c.given_per_row.value_or(9)), -1) << c.planned;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.messages);
    }
}

TEST_F(ResultStore, FilesThatCannotBeWrittenReportWhy)
{
    HandRecord r(1, 1);
    struct Case {
        std::string path;
        std::string message;
    };
    const std::string missing_dir = ::testing::TempDir() + "quenmar no such directory/result.plt";
    std::vector<Case> cases = {
        {missing_dir, "Error, couldn't create output file: [" + missing_dir + "] becauseNo such file or directory.\n"},
        {"/", "Error, couldn't create output file: [/] becauseIs a directory.\n"},
    };
    // /dev/full refuses every write for lack of space, which lets the file open and then fail
    // while it is written. It does not exist on every system, so the case is added only where it
    // can be written to.
    if (access("/dev/full", W_OK) == 0)
        cases.push_back({"/dev/full", "Error, couldn't write to output file /dev/full\n"});
    for (const Case& c : cases) {
        // Each path gets a sink of its own, since the path is fixed at construction. The row is
        // stored with add(), so the run's globals stay untouched. The error must come from
        // close(), as open() is expected to succeed for all these paths.
        PlotFileSink target(c.path);
        ASSERT_EQ(open_for(target, r, 1), 0);
        ASSERT_TRUE(target.add(&r.record));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(target.close(), -1) << c.path;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    }
}

// The hook stands for memory that runs out once the table holds a number of
// rows: the row that finds it full is refused with "Too many points", and so
// is every later one, while the rows already stored stay and are written.
TEST_F(ResultStore, ATableThatCannotGrowRefusesOnlyTheRowsBeyondIt)
{
    struct Case {
        long_int planned;
        int fails_at;
    };
    // The three cases fail below the planned count, exactly at it, and before any row is stored.
    // With 10 planned and a failure at 3, the message reads "Too many points: 3 max points: 10":
    // rows stored first, then the capacity, which the refusal leaves unchanged.
    const Case cases[] = {{10, 3}, {2, 2}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.planned << " places, full at " << c.fails_at);
        HandRecord r(1, 0);
        ASSERT_EQ(open_for(sink, r, c.planned), 0);
        sink.rows_before_growth_fails_for_tests = c.fails_at;
        for (int k = 0; k < c.fails_at; ++k) {
            r.record.time = k;
            r.states[0] = -k;
            ASSERT_TRUE(sink.add(&r.record)) << k;
        }
        // 99 is a time no stored row has. The second attempt shows that a refusal is repeated in
        // full and does not disturb the sink: rows, capacity and the earlier values are checked
        // after both.
        r.record.time = 99;
        ::testing::internal::CaptureStdout();
        const bool first = sink.add(&r.record);
        const bool later = sink.add(&r.record);
        const std::string refusal =
            "Too many points: " + std::to_string(c.fails_at) + " max points: " + std::to_string(c.planned) + "\n";
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), refusal + refusal);
        EXPECT_FALSE(first);
        EXPECT_FALSE(later);
        EXPECT_EQ(sink.rows(), c.fails_at);
        EXPECT_EQ(sink.capacity(), c.planned);
        std::vector<std::string> expected;
        for (int k = 0; k < c.fails_at; ++k) {
            EXPECT_EQ(sink.value(k, 0), k);
            EXPECT_EQ(sink.value(k, 1), -k);
            expected.push_back(std::to_string(k) + ", " + sixteen_digits(-k));
        }
        // The fixture's sink serves all the cases, so the hook is switched off before the next
        // round opens it again.
        sink.rows_before_growth_fails_for_tests = -1;
        std::string errors;
        ASSERT_EQ(write(errors), 0) << errors;
        EXPECT_EQ(data_set(contents_of(path), "x0"), expected);
    }
}

// Current size of the process's address space, from /proc.
long long address_space_bytes()
{
    // The first field of statm is the total size of the address space in pages, so it is
    // multiplied by the page size to give bytes.
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    statm >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

TEST_F(ResultStoreDeathTest, WhenGrowingFailsOnlyTheNewRowIsRefused)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address space limit cannot coexist with the sanitizer's shadow memory";
#endif
    // Runs in the child process that EXPECT_EXIT starts, so the memory limit ends with it and does
    // not touch the other tests. Every step that can go wrong exits with its own code from 10 to
    // 15, which tells from the failure report where it stopped.
    const auto run_out_of_memory = [this] {
        constexpr long_int ny = 1 << 17;  // one megabyte per row
        HandRecord r(0, ny);
        use(r);
        if (open_for(sink, r, 1) != 0) std::exit(10);
        // The limit is set after open() and relative to the present size, because what the process
        // already maps differs between systems. 48LL << 20 adds 48 megabytes, room for some rows
        // of one megabyte but far fewer than the 1000 the loop would try.
        const rlimit limit = {static_cast<rlim_t>(address_space_bytes() + (48LL << 20)),
                              static_cast<rlim_t>(address_space_bytes() + (48LL << 20))};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(11);
        int stored = 0;
        bool added = true;
        while (stored < 1000) {
            r.record.time = stored;
            // Only the last algebraic is set. It lies in column ny, since the time takes column 0,
            // so checking it later covers the far end of each row.
            r.algebraics[ny - 1] = -stored;
            ::testing::internal::CaptureStdout();
            added = remember_point_and_store_row();
            const std::string said = ::testing::internal::GetCapturedStdout();
            if (!added) {
                const std::string count = std::to_string(stored);
                // The stored count and the capacity must be the same number, as growth fails only
                // when the table is exactly full. The line is then repeated on standard error,
                // because that is the stream EXPECT_EXIT matches against its pattern.
                if (said != "Too many points: " + count + " max points: " + count + "\n") std::exit(15);
                std::fputs(said.c_str(), stderr);
                break;
            }
            ++stored;
        }
        // Leaving the loop with all 1000 rows stored means the limit never took effect, and stored
        // == 0 would mean there was no earlier row to keep; either way the test would prove
        // nothing.
        if (added || stored == 0 || stored >= 1000) std::exit(12);
        if (sink.rows() != stored || sink.capacity() != stored) std::exit(13);
        for (int k = 0; k < stored; ++k)
            if (sink.value(k, 0) != k || sink.value(k, ny) != -k) std::exit(14);
        std::fprintf(stderr, "stored %d\n", stored);
        std::exit(0);
    };
    EXPECT_EXIT(run_out_of_memory(), ::testing::ExitedWithCode(0),
                "^Too many points: [0-9]+ max points: [0-9]+\nstored [0-9]+\n$");
}

}  // namespace

namespace {
std::vector<std::string> folder_entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory iterator gives entries in no fixed order, so they are sorted to compare with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

// A write that fails part way (here: a file size limit, as a full disk would)
// must leave the previous result as it was and no temporary file behind.
TEST_F(ResultStoreDeathTest, AFailedWriteLeavesThePreviousResultAsItWas)
{
    // The result gets a folder of its own, named by process id, so that any extra file found in it
    // must come from the write under test. Leftovers of an earlier run are removed first.
    const std::string folder = ::testing::TempDir() + "quenmar_failed_write_" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/res.plt";
    const std::string previous = "#Ptolemy Plot file, generated by Tessivar\n#IntervalSize=1\nthe previous result\n";
    std::ofstream(target) << previous;

    const auto write_too_much = [&] {
        HandRecord r(1, 7);
        PlotFileSink result(target);
        if (open_for(result, r, 10) != 0) std::exit(10);
        // A thousand rows of ten columns make a file far longer than the 4096 bytes allowed below,
        // so the limit is met during the write. They are stored before the limit is set.
        for (int k = 0; k < 1000; ++k) {
            r.record.time = k;
            if (!result.add(&r.record)) std::exit(11);
        }
        // By default SIGXFSZ kills the process when a file reaches its size limit. Ignoring it
        // makes the write return an error instead, which is the path to be tested.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(12);
        std::exit(result.close() == -1 ? 0 : 13);
    };
    EXPECT_EXIT(write_too_much(), ::testing::ExitedWithCode(0),
                "^Error, couldn't write to output file " + target + "\n$");
    // These checks run in the parent, after the child has ended, and look only at what is left on
    // disk: the old bytes and no second file.
    EXPECT_EQ(contents_of(target), previous);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"res.plt"});
    std::filesystem::remove_all(folder);
}

// A complete write replaces the previous result: a file keeps its
// permissions, and a link keeps pointing at the file it named.
TEST_F(ResultStore, ACompleteWriteReplacesThePreviousResult)
{
    HandRecord r(1, 1);
    const std::string folder = ::testing::TempDir() + "quenmar_replace_" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/res.plt", link = folder + "/link.plt";
    std::ofstream(file) << "the previous result\n";
    // Read and write for the owner and read for the group is set explicitly, so the check does not
    // depend on the umask. A file newly made by the write would have to be given these permissions
    // to pass.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    // The link's target is relative and is resolved from the link's own folder, so it names the
    // res.plt beside it.
    std::filesystem::create_symlink("res.plt", link);

    for (const std::string& name : {file, link}) {
        SCOPED_TRACE(name);
        PlotFileSink result(name);
        ASSERT_EQ(open_for(result, r, 1), 0);
        ASSERT_TRUE(result.add(&r.record));
        ASSERT_EQ(result.close(), 0);
        // The content is read through the file's own name in both rounds. When the sink was given
        // the link, this shows that the write went to the file behind it and did not put a regular
        // file in the link's place.
        EXPECT_EQ(contents_of(file).rfind("#Ptolemy Plot file, generated by Tessivar\n#IntervalSize=1\n", 0), 0u);
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::status(file).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read);
        EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"link.plt", "res.plt"}));
        // Puts an old result back for the second round. Opening an existing file for writing
        // truncates it but keeps its permissions, so those need not be set again.
        std::ofstream(file) << "the previous result\n";
    }
    std::filesystem::remove_all(folder);
}

// When no temporary file can be made beside an old result: a full file
// system keeps it and ends with the write error; a folder that takes no new
// file gets the result written in place, a longer old one cut to the new
// length; any other failure keeps it and says why. Without an old result
// each is the creation error with its reason.
TEST_F(ResultStore, WhenNoTemporaryFileCanBeMadeTheOldResultIsKeptOrWrittenInPlace)
{
    HandRecord r(1, 1);
    const std::string folder = ::testing::TempDir() + "quenmar_no_temporary_" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/res.plt";
    PlotFileSink result(target);
    ASSERT_EQ(open_for(result, r, 2), 0);
    ASSERT_TRUE(result.add(&r.record));
    r.record.time = 0.5;
    r.algebraics[0] = 3;
    ASSERT_TRUE(result.add(&r.record));
    ASSERT_EQ(result.close(), 0);
    // An undisturbed write supplies the reference. The same sink is closed again in each case
    // below without new rows, and must write these very bytes whenever it writes at all.
    const std::string fresh = contents_of(target);

    const std::string write_error = "Error, couldn't write to output file " + target + "\n";
    const auto creation_error = [&target](const char* why) {
        return "Error, couldn't create output file: [" + target + "] because" + why + ".\n";
    };
    // A write in place says so, and why, on standard error.
    const auto in_place = [&target](const char* why) {
        return "Warning, the result file " + target + " is written in place, as its folder takes no new file (" +
               why + "); SIGKILL or a power cut during the write would leave it incomplete.\n";
    };
    struct Case {
        int error;
        bool old_result;
        std::string message;
        bool written;
    };
    // ENOSPC and EDQUOT share the plain write error, but only while there is an old result to
    // keep; without one, ENOSPC becomes a creation error with its reason. The four errors with
    // written set concern the folder or the name, not the disk, and an old file can still be
    // written in place then.
    const std::vector<Case> cases = {
        {ENOSPC, true, write_error, false},
        {EDQUOT, true, write_error, false},
        {EEXIST, true, creation_error("File exists"), false},
        {EMFILE, true, creation_error("Too many open files"), false},
        {EIO, true, creation_error("Input/output error"), false},
        {ENOENT, true, creation_error("No such file or directory"), false},
        {EACCES, true, in_place("Permission denied"), true},
        {EPERM, true, in_place("Operation not permitted"), true},
        {EROFS, true, in_place("Read-only file system"), true},
        {ENAMETOOLONG, true, in_place("File name too long"), true},
        {ENOSPC, false, creation_error("No space left on device"), false},
        {EACCES, false, creation_error("Permission denied"), false},
    };
    for (const Case& c : cases) {
        // One old result is shorter than the new one and one is longer. Writing in place over the
        // 10000 bytes would leave a tail of 'o' behind if the file were not cut to its new length.
        for (const std::string& old : {std::string("shorter\n"), std::string(10000, 'o')}) {
            SCOPED_TRACE(::testing::Message() << std::strerror(c.error) << (c.old_result ? ", old result of " : ", none ")
                                              << old.size() << " bytes");
            std::filesystem::remove(target);
            if (c.old_result) std::ofstream(target, std::ios::binary) << old;
            // The hook makes the creation of the temporary file fail with this error number. It is
            // set back to 0 straight after the close, so it acts on this one write only.
            result.temporary_error_for_tests = c.error;
            ::testing::internal::CaptureStderr();
            const int status = result.close();
            const std::string errors = ::testing::internal::GetCapturedStderr();
            result.temporary_error_for_tests = 0;
            EXPECT_EQ(status, c.written ? 0 : -1);
            EXPECT_EQ(errors, c.message);
            if (!c.old_result) EXPECT_FALSE(std::filesystem::exists(target));
            else if (c.written) EXPECT_EQ(contents_of(target), fresh);
            else EXPECT_EQ(contents_of(target), old);
            // Holds for all cases alike: the folder has the old file or nothing, so neither a
            // temporary file nor an empty result stays behind after a failure.
            EXPECT_EQ(folder_entries(folder), c.old_result ? std::vector<std::string>{"res.plt"}
                                                           : std::vector<std::string>{});
        }
    }
    std::filesystem::remove_all(folder);
}

// Outside the write SIGHUP, SIGINT and SIGTERM act as they did before it,
// default or ignored, whether the result was written or no temporary file
// could be made.
TEST_F(ResultStore, TheEndingSignalsActAsBeforeOnceTheResultIsWritten)
{
    HandRecord r(1, 1);
    use(r);
    ASSERT_EQ(open_for(sink, r, 1), 0);
    ASSERT_TRUE(remember_point_and_store_row());
    PlotFileSink missing(::testing::TempDir() + "quenmar no such directory/result.plt");
    ASSERT_EQ(open_for(missing, r, 1), 0);
    ASSERT_TRUE(missing.add(&r.record));
    // Each disposition is tried on the two ways out of close(): the fixture's sink succeeds and
    // the one with the missing folder fails. The default comes last, so the test does not leave
    // the signals ignored.
    for (const auto before : {SIG_IGN, SIG_DFL}) {
        for (const int s : {SIGHUP, SIGINT, SIGTERM}) std::signal(s, before);
        std::string errors;
        EXPECT_EQ(write(errors), 0) << errors;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(missing.close(), -1);
        ::testing::internal::GetCapturedStderr();
        for (const int s : {SIGHUP, SIGINT, SIGTERM}) {
            struct sigaction now;
            // With a null new action sigaction() only reports the current one, so looking at it
            // changes nothing.
            ASSERT_EQ(sigaction(s, nullptr, &now), 0);
            EXPECT_EQ(now.sa_handler, before) << "signal " << s;
        }
    }
}

// A column sink holds the very rows the plot file writes from the same rows:
// its columns in the order of the file's data sets, each value the double
// stored (not its text read back), whose 16 digits are the file's text.
TEST_F(ResultStore, AColumnSinkHoldsTheRowsThePlotFileWrites)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fifteen values that are easily damaged on the way: signed zeros, a NaN, the infinities, the
    // smallest subnormal, and pairs such as 0.1 + 0.2 and 0.3 that print alike but have different
    // bits.
    const double awkward[] = {1.0 / 3.0, 0.1 + 0.2, -0.0,         1e-5,  5e-324, 123456789012345678.0,
                              HUGE_VAL,  -2.5,      nan,          0.0,   1e16,   0.3,
                              -HUGE_VAL, 7.0,       2.0 / 3.0};
    constexpr std::size_t awkward_count = sizeof awkward / sizeof awkward[0];
    struct Case {
        const char* what;
        long_int nx, ny;
        const char* chosen;  // null: every variable
        long_int planned;
        int rows;
    };
    const Case cases[] = {
        {"every variable, more rows than planned", 2, 3, nullptr, 2, 40},
        {"chosen variables", 2, 3, "y2,x1,der(x0)", 40, 40},
        {"only the time", 0, 0, nullptr, 0, 5},
        {"no rows", 1, 2, nullptr, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandRecord r(c.nx, c.ny);
        RunRequest settings;
        if (c.chosen) {
            ASSERT_EQ(choose_stored_variables(c.chosen, &r.record, settings), 0);
        }
        ColumnSink columns;
        ASSERT_EQ(open_for(sink, r, c.planned, settings), 0);
        ASSERT_EQ(open_for(columns, r, c.planned, settings), 0);
        std::size_t next = 0;
        const auto fill = [&](std::vector<double>& v) {
            // The index runs on over all vectors and rows and wraps after 15. With two states and
            // three algebraics a row takes 7 values, so the next row starts 7 further on; as 7 and
            // 15 have no common factor, every variable meets every value within 15 rows.
            for (double& x : v) x = awkward[next++ % awkward_count];
        };
        for (int k = 0; k < c.rows; ++k) {
            r.record.time = k * 0.1;
            fill(r.states);
            fill(r.derivatives);
            fill(r.algebraics);
            // Both sinks get the same record before it is filled again, and it is filled whole
            // even when only some variables are chosen. Whatever differs afterwards must come from
            // the sinks.
            ASSERT_TRUE(sink.add(&r.record)) << k;
            ASSERT_TRUE(columns.add(&r.record)) << k;
        }
        std::string errors;
        ASSERT_EQ(write(errors), 0) << errors;
        ASSERT_EQ(columns.close(), 0);

        const std::vector<DataSet> file = data_sets(contents_of(path));
        const std::vector<std::vector<double>>& values = columns.values();
        std::vector<std::string> file_names;
        for (const DataSet& set : file) file_names.push_back(set.name);
        EXPECT_EQ(columns.columns().names, file_names);
        ASSERT_EQ(values.size(), file.size());
        for (std::size_t col = 0; col < file.size(); ++col) {
            SCOPED_TRACE(file[col].name);
            ASSERT_EQ(values[col].size(), static_cast<std::size_t>(c.rows));
            ASSERT_EQ(file[col].lines.size(), static_cast<std::size_t>(c.rows));
            for (int row = 0; row < c.rows; ++row) {
                const double held = values[col][static_cast<std::size_t>(row)];
                // The plot sink's rows are read after its close, so this also relies on the write
                // leaving them in place. Bits are compared because == would reject the NaN and
                // accept a zero of the wrong sign.
                EXPECT_TRUE(same_bits(held, sink.value(row, static_cast<std::int64_t>(col)))) << "row " << row;
                // Every line pairs the time, column 0, with the column's own value. Formatting the
                // held doubles must reproduce the line exactly, so the two sinks agree in text as
                // well as in bits.
                EXPECT_EQ(file[col].lines[static_cast<std::size_t>(row)],
                          sixteen_digits(values[0][static_cast<std::size_t>(row)]) + ", " + sixteen_digits(held))
                    << "row " << row;
            }
        }
    }
}

// A sink opened again for a new run starts empty, whatever it did with the
// rows of the run before at its close: no row and the new run's columns,
// and the new run's first row is its row 0.
TEST_F(ResultStore, ASinkOpenedAgainForANewRunStartsEmpty)
{
    // The two runs differ in shape: the first stores eight columns, the second three chosen ones.
    // Names, width or rows kept from the first run would show up in the second.
    HandRecord first(2, 3), second(1, 2);
    RunRequest chosen;
    ASSERT_EQ(choose_stored_variables("y1,x0", &second.record, chosen), 0);
    ColumnSink columns;
    // The steps go through the base class, so both kinds of sink are held to the same rules for
    // opening, adding and closing.
    ResultSink* const sinks[] = {&sink, &columns};
    for (ResultSink* s : sinks) {
        ASSERT_EQ(open_for(*s, first, 4), 0);
        // Thirty rows against four planned make the table grow in the first run. The capacity of 3
        // after the second open() shows that the grown size is not carried over.
        for (int k = 0; k < 30; ++k) {
            first.record.time = k;
            first.states[0] = k;
            ASSERT_TRUE(s->add(&first.record)) << k;
        }
        ASSERT_EQ(s->close(), 0);
        ASSERT_EQ(open_for(*s, second, 3, chosen), 0);
        EXPECT_EQ(s->rows(), 0);
        EXPECT_EQ(s->capacity(), 3);
        // The choice was given as "y1,x0", yet x0 comes first: the columns follow the record, not
        // the list.
        EXPECT_EQ(s->columns().names, (std::vector<std::string>{"time", "x0", "y1"}));
    }
    const std::string header =
        "#Ptolemy Plot file, generated by Tessivar\n#IntervalSize=%\nTitleText: Tessivar simulation plot\n"
        "XLabel: t\n\n";
    const auto with_rows = [&header](const char* rows) {
        std::string text = header;
        // The header holds a single '%', standing for the row count; replacing it gives
        // "#IntervalSize=0" or "#IntervalSize=1" with the rest unchanged.
        return text.replace(text.find('%'), 1, rows);
    };

    std::string errors;
    ASSERT_EQ(write(errors), 0) << errors;
    EXPECT_EQ(contents_of(path), with_rows("0") + "DataSet: time\n\nDataSet: x0\n\nDataSet: y1\n\n");
    ASSERT_EQ(columns.close(), 0);
    // Without rows there are still three columns, each empty, just as the plot file keeps its
    // three headings.
    EXPECT_EQ(columns.values(), std::vector<std::vector<double>>(3));

    second.record.time = 7;
    second.states[0] = 8;
    second.algebraics = {9, 10};
    for (ResultSink* s : sinks) {
        // The row is added after a close and without another open(), so a sink must go on from its
        // empty state and keep its columns. Column 2 is y1 and holds 10; the 9 of y0 was not
        // chosen and must not appear.
        ASSERT_TRUE(s->add(&second.record));
        EXPECT_EQ(s->rows(), 1);
        EXPECT_EQ(s->value(0, 0), 7);
        EXPECT_EQ(s->value(0, 2), 10);
    }
    ASSERT_EQ(write(errors), 0) << errors;
    EXPECT_EQ(contents_of(path), with_rows("1") + "DataSet: time\n7, 7\n\nDataSet: x0\n7, 8\n\nDataSet: y1\n7, 10\n\n");
    ASSERT_EQ(columns.close(), 0);
    EXPECT_EQ(columns.values(), (std::vector<std::vector<double>>{{7}, {8}, {10}}));
}
