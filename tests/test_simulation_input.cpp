// The init-file reader: the value kinds of a line (the true/false rule,
// quoting, integers that may start on a later line), the checks against the
// model's sizes with their exact messages, the clear errors for bad run
// settings and for files that end early or hold no integer, and the file
// handling of read_input (name, missing file, exit status).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "Quenmar.h"
#include "dassl_helpers.h"
#include "model_interface.h"
#include "simulation_input.h"

namespace {

// The path is put together by the preprocessor from two adjacent string literals, so FIXTURE_DIR
// has to be defined as a quoted string in the build.
const std::string valid_file = FIXTURE_DIR "/input/quenmar_euler.txt";

// Splits at '\n' and drops it, but keeps a '\r'. A file that cannot be opened gives an empty
// vector, and the tests below index into the result by fixed line numbers.
std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Puts the terminator after each line, the last one included, so joined(lines_of(path)) always
// ends in a newline. Passing "\r\n" turns the same lines into a CRLF file; an empty vector gives
// an empty text.
std::string joined(const std::vector<std::string>& lines, const char* end = "\n")
{
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

// The values of the fixture file, in file order after the nine header lines.
const double fixture_values[] = {0.25, -0.5, 0, 0, 0, 0, 0, 3, 0, 1.0, 50, 1.0, 0.0, 0.0, 2.0, 0.2, 0.4,
                                 0.2, 1.2, 3, 0.5, 0.5, 0.2, 0.6, 0.8};

// Gives each test a fresh record of the quenmar model and a reader call with captured output. The
// settings and the record are members, so they carry over from one read() to the next within a
// test; a test that reads in a loop has to clear whatever a read may leave unchanged.
class InitFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The model is chosen before the record is made, because initializeDataStruc is passed
        // only flags and no model.
        runModel = &quenmar_model;
        data = initializeDataStruc(DF_ALL);
        ASSERT_NE(data, nullptr);
        setLocalData(data);
        globalData = data;
        sim_verbose = 0;
    }

    void TearDown() override
    {
        // sim_verbose is global and some tests set it to 1. Resetting it here also covers a test
        // that an ASSERT ended early, so no later test prints by surprise.
        sim_verbose = 0;
        deInitializeDataStruc(data, DF_ALL);
        delete data;
        // The record is gone at this point, so the global pointer must not keep its address.
        globalData = nullptr;
    }

    // Runs the reader over text and keeps what it printed.
    int read(const std::string& text)
    {
        std::istringstream in(text);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The settings go in as members and the tests read the results from them afterwards.
        // "init.txt" is only a name for the messages; the text comes from the string stream. Both
        // captures must be ended before returning, or the next call could not start its own.
        const int status = read_input_stream(in, "init.txt", data, start, stop, step, outputSteps, method);
        errors = ::testing::internal::GetCapturedStderr();
        output = ::testing::internal::GetCapturedStdout();
        return status;
    }

    // Every start value of the record in file order.
    std::vector<double> record_values() const
    {
        // The order must match fixture_values: state, derivative, algebraics, parameters. With one
        // state, 7 algebraics and 16 parameters this gives 1 + 1 + 7 + 16 = 25 values. Index 0
        // alone is enough for the states because the model has just one.
        std::vector<double> v;
        v.push_back(data->states[0]);
        v.push_back(data->statesDerivatives[0]);
        for (long_int i = 0; i < data->algebraicCount; ++i) v.push_back(data->algebraics[i]);
        for (long_int i = 0; i < data->parameterCount; ++i) v.push_back(data->parameters[i]);
        return v;
    }

    sim_DATA* data = nullptr;
    // The stop time, step and step count differ from those in the fixture file (1.5, 0.1 and 15),
    // so a reader that stored nothing would be noticed.
    double start = 0, stop = 5, step = 0.05;
    long_int outputSteps = 500;
    std::string method;
    std::string errors, output;
};

// Each line is followed by a second one that holds 9. Reading that 9 afterwards proves that the
// first call used up exactly one line, whatever it contained.
TEST(ReadCommentedValue, RealLines)
{
    struct Case {
        std::string line;
        double expected;
    };
    // The words win over a number on the same line, and they match inside longer words: "3
    // falsehood" gives 0. The last two cases sit on either side of the limit: 1 + 155 + 4 = 160
    // characters lose the final "e", so 8 stands, while 1 + 154 + 4 = 159 characters keep "true"
    // whole and give 1. The length 9 in the NUL case is needed, since a plain literal would stop
    // at the NUL.
    const Case cases[] = {
        {"0.5       pulse.width", 0.5},
        {"only a comment", 0.0},
        {"", 0.0},
        {"2   this one is true", 1.0},
        {"false", 0.0},
        {"7 and false, then true", 1.0},  // true is looked for first
        {"3 falsehood", 0.0},
        {"   -1.5e3x", -1500.0},
        {"+.25", 0.25},
        {"0x10", 16.0},
        {"1e400", HUGE_VAL},
        {"\t42\r", 42.0},
        {std::string("0.5\0 true", 9), 0.5},  // the line ends at a NUL character
        {"8" + std::string(155, ' ') + "true", 8.0},  // beyond the 159 characters that count
        {"8" + std::string(154, ' ') + "true", 1.0},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.line + "\n9 next line\n");
        // No case expects -7, so a call that leaves its target alone cannot pass.
        double value = -7;
        read_commented_value(in, value);
        // A line without a number, even an empty one, counts as a value of 0 and not as a failure.
        // Only a line that does not exist fails the stream.
        EXPECT_FALSE(in.fail()) << c.line;
        EXPECT_EQ(value, c.expected) << c.line;
        read_commented_value(in, value);
        EXPECT_EQ(value, 9.0) << "line after " << c.line;
    }
}

TEST(ReadCommentedValue, AMissingLineLeavesTheTargetAndFailsTheStream)
{
    double real = -7;
    std::istringstream no_real("");
    read_commented_value(no_real, real);
    EXPECT_TRUE(no_real.fail());
    EXPECT_EQ(real, -7);

    std::istringstream last_line("2.5");  // no newline at the end: still a line
    read_commented_value(last_line, real);
    // Reading an unterminated last line reaches the end of the text, which sets eofbit but not
    // failbit. Callers therefore have to test fail(); good() would already be false although the
    // value was read.
    EXPECT_FALSE(last_line.fail());
    EXPECT_EQ(real, 2.5);
    // Nothing is left now, so this call fails and the 2.5 from the previous call must survive.
    read_commented_value(last_line, real);
    EXPECT_TRUE(last_line.fail());
    EXPECT_EQ(real, 2.5);

    std::string text = "kept";
    std::istringstream no_text("");
    read_commented_value(no_text, text);
    EXPECT_TRUE(no_text.fail());
    EXPECT_EQ(text, "kept");
}

// Integers, unlike reals, are looked for across line ends: blank space and empty lines before the
// number are skipped. After the number the rest of its line is dropped, so the second read shows
// where the next value starts.
TEST(ReadCommentedValue, IntegerLines)
{
    struct Case {
        std::string text;
        int expected;
        int next;  // the value read after it
    };
    // In "12abc 99" the number ends at the first non-digit and 99 goes with the remainder, so the
    // next value is 6. The line of 301 characters checks that skipping the remainder does not stop
    // at a fixed buffer length and leave some of it for the next read.
    const Case cases[] = {
        {"5  nx, number of states\n6\n", 5, 6},
        {"  -3\n6\n", -3, 6},
        {"12abc 99\n6\n", 12, 6},
        {"\n7 read from the next line\n8\n", 7, 8},  // an empty line shifts the rest by one
        {"\n\n  \n7\n8\n", 7, 8},
        {"4" + std::string(300, 'x') + "\n6\n", 4, 6},  // a long remainder is skipped whole
        {"9\r\n6\r\n", 9, 6},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        int value = -1;
        read_commented_value(in, value);
        EXPECT_EQ(value, c.expected) << c.text;
        read_commented_value(in, value);
        EXPECT_EQ(value, c.next) << c.text;
        EXPECT_FALSE(in.fail()) << c.text;
    }
}

TEST(ReadCommentedValue, LinesWithoutAnIntegerFailTheStream)
{
    // The cases cover text in place of a number, an empty stream, blank lines up to the end, a
    // number too large for a 32-bit int, and a sign separated from its digit.
    for (const std::string text : {"abc\n", "", "  \n\n", "99999999999\n", "- 5\n"}) {
        std::istringstream in(text);
        // Only the stream state is checked. A failed stream extraction may itself overwrite the
        // target, so the 17 is not promised to survive.
        int value = 17;
        read_commented_value(in, value);
        EXPECT_TRUE(in.fail()) << text;
    }
}

TEST(ReadCommentedValue, StringLines)
{
    // The same line is read into two kinds of target, which differ when it holds no double quote:
    // a std::string keeps its old content, while a char* variable receives an empty string.
    struct Case {
        std::string line;
        std::string expected;  // into a run setting that held "previous"
        std::string variable;  // into a string variable
    };
    // The value runs from the second character up to the last double quote within the first 159
    // characters. So inner quotes stay, and x" gives an empty value because nothing lies between
    // the two positions. With 200 letters the closing quote is cut off and only the one at the
    // start is left, hence empty. With 157 letters the line is 1 + 157 + 1 = 159 characters and
    // just fits.
    const Case cases[] = {
        {"\"dassl\"   integration method", "dassl", "dassl"},
        {"dassl", "previous", ""},
        {" \"dassl\"", "\"dassl", "\"dassl"},  // the value always starts at the second character
        {"\"", "", ""},  // the only double quote is the first character
        {"\"\"", "", ""},
        {"\"a \"b\" c\" comment", "a \"b\" c", "a \"b\" c"},
        {"x\"", "", ""},
        {"\"euler\"\r", "euler", "euler"},
        {"\"" + std::string(200, 'a') + "\"", "", ""},  // the closing quote lies beyond 159 characters
        {std::string(170, 'a') + "\"b\"", "previous", ""},
        {"\"" + std::string(157, 'a') + "\"", std::string(157, 'a'), std::string(157, 'a')},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.line + "\n\"next\"\n");
        std::string setting = "previous";
        read_commented_value(in, setting);
        EXPECT_EQ(setting, c.expected) << c.line;
        read_commented_value(in, setting);
        EXPECT_EQ(setting, "next") << "line after " << c.line;

        std::istringstream again(c.line + "\n");
        // The reader allocates the string and the caller owns it, to be released with delete[].
        // Even a line without quotes must give a non-null pointer.
        char* variable = nullptr;
        read_commented_value(again, &variable);
        ASSERT_NE(variable, nullptr) << c.line;
        EXPECT_EQ(std::string(variable), c.variable) << c.line;
        delete[] variable;
    }
}

TEST(ReadCommentedValue, AStringVariableWithoutTargetReadsNothing)
{
    std::istringstream in("\"first\"\n");
    ::testing::internal::CaptureStderr();
    // With no target the call reports the error and leaves the stream untouched, so the read below
    // still finds "first".
    read_commented_value(in, static_cast<char**>(nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error read_commented_value, no data allocated for storing string\n");
    std::string text;
    read_commented_value(in, text);
    EXPECT_EQ(text, "first");
}

TEST_F(InitFile, AValidFileFillsTheSettingsAndTheRecord)
{
    const std::vector<std::string> lines = lines_of(valid_file);
    // 34 lines are 4 run settings, 5 sizes and 25 start values. The fixed indices used in the
    // other tests rest on this layout.
    ASSERT_EQ(lines.size(), 34u);
    for (const char* end : {"\n", "\r\n"}) {
        SCOPED_TRACE(end[0] == '\r' ? "CRLF" : "LF");
        // The reader stops after the last value the model needs, so extra text after it is neither
        // read nor reported.
        ASSERT_EQ(read(joined(lines, end) + "ignored trailing line\n"), 0) << errors;
        EXPECT_EQ(errors, "");
        EXPECT_EQ(output, "");
        EXPECT_EQ(start, 0.0);
        EXPECT_EQ(stop, 1.5);
        EXPECT_EQ(step, 0.1);
        EXPECT_EQ(outputSteps, 15);
        EXPECT_EQ(method, "euler");
        EXPECT_EQ(record_values(), std::vector<double>(std::begin(fixture_values), std::end(fixture_values)));
    }
}

// The count is (stop - start) / step cut towards zero, not rounded. A negative count is accepted
// here, so a stop time before the start time is no error.
TEST_F(InitFile, OutputStepCountIsTheTruncatedQuotient)
{
    struct Case {
        const char *start, *stop, *step;
        long_int expected;
    };
    // 0.3 / 0.1 falls just below 3 in binary floating point and is cut to 2. Quotients beyond the
    // range of long_int are held at its limits. In the last case the span of 3.4e308 is already
    // more than a double can hold, and it ends at the upper limit as well.
    const Case cases[] = {
        {"0", "1.5", "0.1", 15},
        {"2", "2", "0.1", 0},
        {"0", "0.3", "0.1", 2},  // 2.9999999999999996
        {"0", "1", "0.3", 3},
        {"1", "0", "0.25", -4},
        {"0", "5", "-0.05", -100},
        {"0", "1e300", "1e-300", std::numeric_limits<long_int>::max()},
        {"0", "-1e300", "1e-300", std::numeric_limits<long_int>::min()},
        {"-1.7e308", "1.7e308", "1", std::numeric_limits<long_int>::max()},  // the span itself overflows
    };
    std::vector<std::string> lines = lines_of(valid_file);
    for (const Case& c : cases) {
        lines[0] = c.start;
        lines[1] = c.stop;
        lines[2] = c.step;
        ASSERT_EQ(read(joined(lines)), 0) << errors;
        EXPECT_EQ(outputSteps, c.expected) << c.start << " " << c.stop << " " << c.step;
    }
}

TEST_F(InitFile, MethodLineQuoting)
{
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"\"dassl\"  method", "dassl"},
        {"dassl", ""},  // no quotes: the method stays empty
        {" \"euler\"", "\"euler"},
        {"\"", ""},
        {"\"my solver\" \"x\"", "my solver\" \"x"},
    };
    std::vector<std::string> lines = lines_of(valid_file);
    for (const Case& c : cases) {
        lines[3] = c.line;
        // A line without quotes leaves the method as it was. Without this clear, the second case
        // would still see "dassl" from the first.
        method.clear();
        ASSERT_EQ(read(joined(lines)), 0) << errors;
        EXPECT_EQ(method, c.expected) << c.line;
    }
}

TEST_F(InitFile, BooleanWordsInValueLines)
{
    std::vector<std::string> lines = lines_of(valid_file);
    lines[9] = "2   a comment that is true";
    lines[21] = "false";
    // The words are matched with their case, so FALSE is plain comment text and the number 5
    // counts.
    lines[22] = "5 FALSE is not the word";
    ASSERT_EQ(read(joined(lines)), 0) << errors;
    EXPECT_EQ(data->states[0], 1.0);
    EXPECT_EQ(data->parameters[3], 0.0);
    EXPECT_EQ(data->parameters[4], 5.0);
}

TEST_F(InitFile, LongLinesAreCutAndTheNextLineIsTheNextValue)
{
    std::vector<std::string> lines = lines_of(valid_file);
    // The cut applies to the value only; the whole line is still used up. If the remainder stayed
    // in the stream, the stop time would be read from the '#' characters.
    lines[0] += std::string(5000, '#');
    lines[4] += std::string(5000, '#');
    // "true" stands far beyond the 159 characters that count, so the number 0.75 is kept.
    lines[33] = "0.75" + std::string(5000, ' ') + "true";
    ASSERT_EQ(read(joined(lines)), 0) << errors;
    EXPECT_EQ(start, 0.0);
    EXPECT_EQ(stop, 1.5);
    EXPECT_EQ(data->parameters[15], 0.75);
}

// A line beyond 1 MiB is no line of an init file: the reader refuses the
// file instead of reading on (a device such as /dev/zero never ends a line).
TEST_F(InitFile, LinesLongerThanAMegabyteAreRefused)
{
    constexpr std::size_t bound = std::size_t{1} << 20;
    const std::string refused = "Error, init file init.txt has a line longer than 1048576 characters.\n";
    struct Case {
        const char* name;
        int line;  // 0-based
        std::string text;
        int status;
        std::string message;
    };
    // A line of exactly 1048576 characters is accepted and one more is refused, with the number
    // itself counted: "0.5" plus bound - 3 characters is the longest real line allowed. The limit
    // holds for real, text and integer lines alike, and the NUL case shows that it counts all
    // characters although a value ends at the first NUL.
    const Case cases[] = {
        {"a real line of 1 MiB", 0, "0.5" + std::string(bound - 3, '#'), 0, ""},
        {"a real line one character longer", 0, "0.5" + std::string(bound - 2, '#'), -1, refused},
        {"a real line of NUL bytes", 1, std::string(bound + 1, '\0'), -1, refused},
        {"the method line", 3, "\"dassl\"" + std::string(bound, ' '), -1, refused},
        {"an integer line of 1 MiB", 4, "1" + std::string(bound - 1, ' '), 0, ""},
        {"an integer line one character longer", 4, "1" + std::string(bound, ' '), -1, refused},
        {"a start value line", 20, std::string(3 * bound, 'x'), -1, refused},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = lines_of(valid_file);
        lines[static_cast<std::size_t>(c.line)] = c.text;
        EXPECT_EQ(read(joined(lines)), c.status) << c.name;
        // The comparison is exact, so a refused line must print this one message and no follow-up
        // about an early end or a missing integer.
        EXPECT_EQ(errors, c.message) << c.name;
    }
}

// A UTF-8 byte-order mark before the first line is not part of the start time.
TEST_F(InitFile, AByteOrderMarkBeforeTheFirstLineIsSkipped)
{
    struct Case {
        const char* name;
        std::string prefix;
        double start;
    };
    // Only the full three-byte mark is dropped. Any part of it stays in the line, which then does
    // not begin with a number and reads as 0.
    const Case cases[] = {
        {"no mark", "", 0.25},
        {"a byte-order mark", "\xEF\xBB\xBF", 0.25},
        {"two bytes of a mark are no mark", "\xEF\xBB", 0.0},
        {"one byte of a mark is no mark", "\xEF", 0.0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = lines_of(valid_file);
        lines[0] = c.prefix + "0.25 start";
        ASSERT_EQ(read(joined(lines)), 0) << c.name << ": " << errors;
        EXPECT_EQ(start, c.start) << c.name;
        EXPECT_EQ(stop, 1.5) << c.name;
        EXPECT_EQ(method, "euler") << c.name;
    }
    // A mark later in the file is read as it stands.
    std::vector<std::string> lines = lines_of(valid_file);
    // The literal is split in two because a hex escape takes in all hex digits that follow;
    // written together, the 2 would become part of the last escape.
    lines[1] = "\xEF\xBB\xBF" "2.5 stop";
    ASSERT_EQ(read(joined(lines)), 0) << errors;
    EXPECT_EQ(stop, 0.0);
}

TEST_F(InitFile, AnEmptyIntegerLineShiftsTheLaterLines)
{
    std::vector<std::string> lines = lines_of(valid_file);
    lines[8] = "";  // nystr
    // One more value makes up for the line lost to the shift; without it the last parameter would
    // have nothing to read.
    lines.push_back("0.9");
    ASSERT_EQ(read(joined(lines)), 0) << errors;
    // nystr came from the state's line ("0.25" reads as 0), and so every
    // later value is one line late.
    EXPECT_EQ(data->states[0], -0.5);
    // Shifted by one, the derivative takes the first algebraic's line (0), the last algebraic the
    // first parameter's line (1.0), and the last parameter the added 0.9.
    EXPECT_EQ(data->statesDerivatives[0], 0.0);
    EXPECT_EQ(data->algebraics[6], 1.0);
    EXPECT_EQ(data->parameters[15], 0.9);

    // The same at the end of the file: the last value is then missing.
    lines.pop_back();
    EXPECT_EQ(read(joined(lines)), -1);
    // The message counts the lines the reader expects, not those in the file. The file still has
    // 34 lines, but the blank one was skipped, so the 34th expected line is the missing one.
    EXPECT_EQ(errors, "Error, init file init.txt ends before line 34.\n");
}

TEST_F(InitFile, EachSizeMismatchPrintsAllSixLines)
{
    struct Case {
        int line;  // 0-based
        const char* value;
        const char* changed;  // the line of the message that shows it
    };
    const Case cases[] = {
        {4, "2", "nx in initfile: 2 from model code :1\n"},
        {5, "6", "ny in initfile: 6 from model code :7\n"},
        {6, "-16", "np in initfile: -16 from model code :16\n"},
        {7, "1", "npstr in initfile: 1 from model code: 0\n"},
        {8, "3", "nystr in initfile: 3 from model code: 0\n"},
    };
    // The two spellings, "code :" for the first three and "code: " for the string counts, belong
    // to the exact message and are compared as they stand.
    const std::string unchanged[] = {"nx in initfile: 1 from model code :1\n", "ny in initfile: 7 from model code :7\n",
                                     "np in initfile: 16 from model code :16\n",
                                     "npstr in initfile: 0 from model code: 0\n",
                                     "nystr in initfile: 0 from model code: 0\n"};
    for (const Case& c : cases) {
        std::vector<std::string> lines = lines_of(valid_file);
        lines[c.line] = c.value;
        const double before = data->states[0];
        EXPECT_EQ(read(joined(lines)), -1) << c.value;
        std::string expected = "Error, input data file does not match model.\n";
        for (int k = 0; k < 5; ++k) expected += (k == c.line - 4) ? c.changed : unchanged[k];
        EXPECT_EQ(errors, expected);
        // All sizes are compared before any start value is stored, so a file for another model
        // leaves the record as it was.
        EXPECT_EQ(data->states[0], before) << "no start value is stored before the sizes match";
    }
}

TEST_F(InitFile, AFileThatEndsEarlyNamesTheLineExpected)
{
    const std::vector<std::string> lines = lines_of(valid_file);
    // Cuts the file after 0 to 33 lines, so the end falls once on each setting, size and start
    // value. With kept lines present, the first one missing is kept + 1.
    for (std::size_t kept = 0; kept < lines.size(); ++kept) {
        const std::vector<std::string> head(lines.begin(), lines.begin() + kept);
        const std::string expected = "Error, init file init.txt ends before line " + std::to_string(kept + 1) + ".\n";
        EXPECT_EQ(read(joined(head)), -1) << kept;
        EXPECT_EQ(errors, expected);
        if (kept > 0) {
            // The last line present but without its newline.
            std::string text = joined(head);
            // Dropping the final newline must not change the outcome: the last line still counts
            // as read, and the same next line is reported.
            text.pop_back();
            EXPECT_EQ(read(text), -1) << kept;
            EXPECT_EQ(errors, expected);
        }
    }
    std::vector<std::string> blank_tail(lines.begin(), lines.begin() + 6);
    blank_tail.push_back("");
    blank_tail.push_back("   ");
    EXPECT_EQ(read(joined(blank_tail)), -1);
    EXPECT_EQ(errors, "Error, init file init.txt ends before line 7.\n");
}

TEST_F(InitFile, AnIntegerLineWithoutANumberIsAnError)
{
    struct Case {
        int line;  // 0-based
        const char* value;
    };
    // Here something other than blanks stands where the number should be, which gives a different
    // error from an early end. The reader does not search further along the line, so "# 7" fails
    // although it contains a number. A value too large for an int gets the same message.
    const Case cases[] = {{4, "one state"}, {5, "# 7"}, {6, "99999999999"}, {7, "-x"}, {8, "\"0\""}};
    for (const Case& c : cases) {
        std::vector<std::string> lines = lines_of(valid_file);
        lines[c.line] = c.value;
        EXPECT_EQ(read(joined(lines)), -1) << c.value;
        EXPECT_EQ(errors, "Error, init file init.txt: line " + std::to_string(c.line + 1) +
                              " does not hold an integer.\n");
    }
}

TEST_F(InitFile, RunSettingsThatCannotStartARunAreRefused)
{
    struct Case {
        const char *start, *stop, *step;
        const char* message;
    };
    // The text "no step" reads as 0 and is refused by the same rule as a written 0. 1e999
    // overflows to infinity while being read, so it is reported as inf. Negative zero is refused
    // too and keeps its sign in the message.
    const Case cases[] = {
        {"0", "1", "0", "step size 0 is not allowed."},
        {"0", "1", "-0", "step size -0 is not allowed."},
        {"0", "1", "no step", "step size 0 is not allowed."},
        {"nan", "1", "0.1", "start time nan is not a finite number."},
        {"0", "inf", "0.1", "stop time inf is not a finite number."},
        {"0", "1", "-infinity", "step size -inf is not a finite number."},
        {"0", "1", "1e999", "step size inf is not a finite number."},
    };
    std::vector<std::string> lines = lines_of(valid_file);
    for (const Case& c : cases) {
        lines[0] = c.start;
        lines[1] = c.stop;
        lines[2] = c.step;
        EXPECT_EQ(read(joined(lines)), -1);
        EXPECT_EQ(errors, std::string("Error, init file init.txt: ") + c.message + "\n");
    }
}

TEST_F(InitFile, VerboseReadingReportsEveryValue)
{
    std::vector<std::string> lines = lines_of(valid_file);
    sim_verbose = 1;
    ASSERT_EQ(read(joined(lines)), 0) << errors;
    std::vector<std::string> reported;
    std::istringstream out(output);
    for (std::string line; std::getline(out, line);) reported.push_back(line);
    // 25 lines are one per start value, so the run settings and sizes are not reported. The check
    // has to stop the test on failure, because the indices below would otherwise run past the end.
    ASSERT_EQ(reported.size(), 25u) << output;
    EXPECT_EQ(reported[0], "read $dummy = 0.25 from init file.");
    EXPECT_EQ(reported[1], "read der($dummy) = -0.5 from init file.");
    for (long_int i = 0; i < data->algebraicCount; ++i) {
        std::ostringstream expected;
        expected << "read " << data->algebraicNames[i] << " = " << fixture_values[2 + i] << " from init file.";
        EXPECT_EQ(reported[2 + i], expected.str());
    }
    // Parameters have no name in the messages, and no blank after "read".
    EXPECT_EQ(reported[9], "read = 1 from init file.");
    EXPECT_EQ(reported[10], "read = 50 from init file.");
    EXPECT_EQ(reported[24], "read = 0.8 from init file.");
}

TEST_F(InitFile, StringVariablesReceiveCopies)
{
    // The model has no string variables; give the record two string
    // parameters and one string algebraic for this test.
    char* parameters[2] = {nullptr, nullptr};
    char* algebraics[1] = {nullptr};
    // The record now points at local arrays. It has to be set back before this function returns,
    // since TearDown still works on the record.
    data->stringVariables.parameters = parameters;
    data->stringVariables.parameterCount = 2;
    data->stringVariables.algebraics = algebraics;
    data->stringVariables.algebraicCount = 1;

    std::vector<std::string> lines = lines_of(valid_file);
    // The two string counts in the file must equal those just set in the record, or the reader
    // refuses the file. The string lines follow the numbers, parameters first and then algebraics.
    lines[7] = "2";
    lines[8] = "1";
    lines.push_back("\"first value\" comment");
    lines.push_back("no quote");
    lines.push_back("\"x\"");
    sim_verbose = 1;
    const int status = read(joined(lines));
    // Copies are taken before the strings are freed below. The check for null is needed because a
    // std::string must not be built from a null pointer.
    const std::string first = parameters[0] ? parameters[0] : "<null>";
    const std::string second = parameters[1] ? parameters[1] : "<null>";
    const std::string third = algebraics[0] ? algebraics[0] : "<null>";
    for (char** p : {&parameters[0], &parameters[1], &algebraics[0]}) {
        delete[] *p;
        *p = nullptr;
    }
    // The record is restored before the first ASSERT. An early return there would leave it
    // pointing at arrays that no longer exist.
    data->stringVariables = string_variables{nullptr, nullptr, 0, 0};

    ASSERT_EQ(status, 0) << errors;
    EXPECT_EQ(first, "first value");
    EXPECT_EQ(second, "");
    EXPECT_EQ(third, "x");
    EXPECT_NE(output.find("\nreadfirst value from init file.\nread from init file.\nreadx from init file.\n"),
              std::string::npos)
        << output;

    // A missing string line is an early end like any other.
    lines.pop_back();
    // The members are filled in the order algebraics, parameters, algebraic count, parameter
    // count, so 1 belongs to the algebraics and 2 to the parameters.
    data->stringVariables = string_variables{algebraics, parameters, 1, 2};
    const int truncated = read(joined(lines));
    // Frees whatever the failed read had stored. Entries it did not reach are still null, and
    // delete[] on null does nothing.
    for (char** p : {&parameters[0], &parameters[1], &algebraics[0]}) {
        delete[] *p;
        *p = nullptr;
    }
    data->stringVariables = string_variables{nullptr, nullptr, 0, 0};
    EXPECT_EQ(truncated, -1);
    // 34 regular lines and 3 string lines make 37, and the last of them was removed.
    EXPECT_EQ(errors, "Error, init file init.txt ends before line 37.\n");
}

TEST_F(InitFile, ArbitraryBytesEndInAStatusNeverACrash)
{
    const std::string base = joined(lines_of(valid_file));
    // The fixed seed starts the generator at the same point on each run, so the rounds do not
    // change at random between runs.
    std::mt19937 random(20261222);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        if (round % 2 == 0) {
            // Junk of every byte value.
            const std::size_t length = random() % 400;
            for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(random() % 256));
        } else {
            // A valid file with a few bytes changed, cut or inserted.
            text = base;
            for (int edit = 0; edit < 4; ++edit) {
                const std::size_t at = random() % text.size();
                switch (random() % 3) {
                case 0: text[at] = static_cast<char>(random() % 256); break;
                // erase stops at the end of the text when fewer characters are left than asked
                // for, so the position is the only thing that must be in range.
                case 1: text.erase(at, random() % 20); break;
                default: text.insert(at, std::string(random() % 300, static_cast<char>(random() % 256)));
                }
                // The next edit takes a remainder by text.size(), which must not be zero, so a
                // text that was erased completely gets one character back.
                if (text.empty()) text = "\n";
            }
        }
        const int status = read(text);
        ASSERT_TRUE(status == 0 || status == -1) << status;
        // A refusal has to be explained: status -1 without a message is a failure too.
        if (status == -1) {
            ASSERT_FALSE(errors.empty());
        }
        // Whatever the bytes were, an accepted file must leave settings a run can start from:
        // finite times and a finite step other than 0.
        if (status == 0) {
            ASSERT_TRUE(std::isfinite(start) && std::isfinite(stop) && std::isfinite(step) && step != 0);
        }
    }
}

// read_input opens the file it is given (or reads a text given for it).
TEST_F(InitFile, ReadInputReadsTheFileItIsGiven)
{
    // Verbose output is switched on because the test looks for the closing line that names the
    // file.
    sim_verbose = 1;
    ::testing::internal::CaptureStdout();
    // The null second argument means that no text is supplied, so the file at the path is opened.
    const int status = read_input(valid_file, nullptr, data, start, stop, step, outputSteps, method);
    output = ::testing::internal::GetCapturedStdout();
    sim_verbose = 0;
    ASSERT_EQ(status, 0);
    EXPECT_EQ(outputSteps, 15);
    EXPECT_EQ(method, "euler");
    EXPECT_EQ(record_values(), std::vector<double>(std::begin(fixture_values), std::end(fixture_values)));
    const std::string last = "Read parameter data from file " + valid_file + "\n";
    // Without this check a shorter output would make the unsigned subtraction below wrap around
    // and substr throw.
    ASSERT_GE(output.size(), last.size());
    EXPECT_EQ(output.substr(output.size() - last.size()), last);

    // The same text given instead of the file reads the same, named as given.
    const std::string text = joined(lines_of(valid_file));
    // Separate variables keep the results of the first call, so that the two ways of reading can
    // be compared as tuples.
    double start2 = 0, stop2 = 0, step2 = 0;
    long_int steps2 = 0;
    std::string method2;
    sim_verbose = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_input("given.txt", &text, data, start2, stop2, step2, steps2, method2), 0);
    const std::string given = ::testing::internal::GetCapturedStdout();
    sim_verbose = 0;
    EXPECT_EQ(std::make_tuple(start2, stop2, step2, steps2, method2),
              std::make_tuple(start, stop, step, outputSteps, method));
    EXPECT_NE(given.find("Read parameter data from file given.txt\n"), std::string::npos);
}

TEST_F(InitFile, FilesThatCannotBeReadAreRefusedWithMinusOne)
{
    // mkstemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char bad_content[] = "/tmp/quenmar_input_XXXXXX";
    const int fd = mkstemp(bad_content);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the content is written through a stream further down.
    close(fd);
    std::vector<std::string> lines = lines_of(valid_file);
    lines[4] = "2";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before read_input opens it.
    std::ofstream(bad_content) << joined(lines);

    struct Case {
        std::string path;
        std::string message;  // the start of what is printed on standard error
    };
    const std::string missing = std::string(FIXTURE_DIR) + "/input/no such file.txt";
    // A directory is refused with the same message as a missing file. The third file can be read
    // but gives nx as 2 where the model has 1, which shows that read_input passes on the failure
    // status of the content checks.
    const Case cases[] = {
        {missing, "Error, can not read file " + missing + " as indata to simulation.\n"},
        {FIXTURE_DIR "/input", "Error, can not read file " FIXTURE_DIR "/input as indata to simulation.\n"},
        {bad_content, "Error, input data file does not match model.\nnx in initfile: 2"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read_input(c.path, nullptr, data, start, stop, step, outputSteps, method), -1) << c.path;
        const std::string errors = ::testing::internal::GetCapturedStderr();
        // Only the beginning is compared, because the mismatch message goes on with the remaining
        // sizes.
        EXPECT_EQ(errors.substr(0, c.message.size()), c.message) << c.path;
    }
    // The loop uses EXPECT and not ASSERT, so a failed case does not skip this removal of the
    // temporary file.
    std::remove(bad_content);
}

}  // namespace
