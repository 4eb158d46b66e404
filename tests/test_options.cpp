// The option scans over the raw argument vector: whole-word, case-sensitive
// matches, the value in the next word, and the "-name=value" form; the
// table of every option, and the warnings about the words it does not hold.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace {

// An argument vector as the process receives it, program name first.
struct Arguments {
    // The pointers aim into the strings held here, so words_ must not change size after
    // construction, and the object is used in place: a copy's pointers would still aim at the
    // source's strings.
    explicit Arguments(std::vector<std::string> words) : words_(std::move(words))
    {
        // For an empty word &w[0] is the address of its terminating zero, so the scan sees a valid
        // empty string, as the row with an empty -f value needs.
        for (std::string& w : words_) pointers_.push_back(&w[0]);
        // A real argv ends with a null pointer at index argc; argc() leaves it out of the count.
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// A returned string, or "<null>" when there is none.
std::string text_of(char* value)
{
    // The array form of delete runs when owned goes, so value must come from new char[] and be
    // passed here only once. An empty string comes back as "" and stays distinct from null.
    std::unique_ptr<char[]> owned(value);
    return owned ? std::string(owned.get()) : "<null>";
}

// Names are passed without the minus, and exactly one minus must precede them: for "v", "--v"
// fails because "-v" follows its first minus, and "-lv" fails because a matching ending is not
// enough.
TEST(FlagSet, MatchesWholeWordsCaseSensitively)
{
    struct Case {
        std::vector<std::string> words;
        const char* name;
        bool expected;
    };
    const Case cases[] = {
        {{"Quenmar", "-v"}, "v", true},
        {{"Quenmar", "-V"}, "v", false},
        {{"Quenmar", "--v"}, "v", false},
        {{"Quenmar", "v"}, "v", false},
        {{"Quenmar", "-vv"}, "v", false},
        {{"Quenmar", "-lv"}, "v", false},
        {{"Quenmar", "-r", "-v"}, "v", true},  // a word taken as a value is still present
        {{"Quenmar", "-lv=LOG_EVENTS"}, "lv", false},
        {{"-?"}, "?", true},  // the program name is examined like every other word
        {{"Quenmar"}, "?", false},
        {{}, "v", false},
    };
    for (const Case& c : cases) {
        Arguments args(c.words);
        EXPECT_EQ(flagSet(c.name, args.argc(), args.argv()), c.expected)
            << c.name << " in " << ::testing::PrintToString(c.words);
    }
}

// The value is the very next word, whatever it looks like, so "-r -r out.plt" yields the second
// "-r" and not out.plt. A match at the end of the vector has no next word and gives null.
TEST(GetFlagValue, TakesTheNextWordOfTheFirstMatchThatHasOne)
{
    struct Case {
        std::vector<std::string> words;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {{"Quenmar", "-f", "in.txt"}, "f", "in.txt"},
        {{"Quenmar", "-f", "a.txt", "-f", "b.txt"}, "f", "a.txt"},
        {{"Quenmar", "-r"}, "r", "<null>"},
        {{"Quenmar", "-r", "-v"}, "r", "-v"},
        {{"Quenmar", "-f", "", "-v"}, "f", ""},
        {{"Quenmar", "-f"}, "f", "<null>"},
        {{"Quenmar", "-F", "x"}, "f", "<null>"},
        {{"Quenmar", "-lv=LOG_EVENTS"}, "lv", "<null>"},
        {{"Quenmar", "-lv", "LOG_EVENTS,LOG_NONLIN_SYS"}, "lv", "LOG_EVENTS,LOG_NONLIN_SYS"},
        {{"Quenmar", "-r", "-r", "out.plt"}, "r", "-r"},
        {{"Quenmar", "x.txt", "-f"}, "f", "<null>"},
        {{"Quenmar"}, "f", "<null>"},
    };
    for (const Case& c : cases) {
        Arguments args(c.words);
        EXPECT_EQ(text_of(getFlagValue(c.name, args.argc(), args.argv())), c.expected)
            << c.name << " in " << ::testing::PrintToString(c.words);
    }
}

TEST(GetFlagValue, ReturnsACopyThatOutlivesTheArguments)
{
    char* value;
    {
        Arguments args({"Quenmar", "-r", "result.plt"});
        value = getFlagValue("r", args.argc(), args.argv());
        // Index 2 is "result.plt"; a result that merely pointed into argv would now read
        // "Xesult.plt", so the check does not depend on what freed memory looks like.
        args.argv()[2][0] = 'X';
    }
    EXPECT_EQ(text_of(value), "result.plt");
}

// The name is compared with all that lies between the minus and the first "=", so "-i=x" and
// "-imx=1" both miss "im". Without an "=" the result is the whole word, minus included: "-im
// simplex" gives "-im".
TEST(GetOption, SplitsAtTheFirstEqualsSign)
{
    struct Case {
        std::vector<std::string> words;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {{"Quenmar", "-im=simplex"}, "im", "simplex"},
        {{"Quenmar", "-im=a=b"}, "im", "a=b"},
        {{"Quenmar", "-im="}, "im", ""},
        {{"Quenmar", "-im"}, "im", "-im"},
        {{"Quenmar", "-im", "simplex"}, "im", "-im"},
        {{"Quenmar", "-i=x"}, "im", "<null>"},
        {{"Quenmar", "-imx=1"}, "im", "<null>"},
        {{"Quenmar", "im=1"}, "im", "<null>"},
        {{"Quenmar", "-im=1", "-im=2"}, "im", "1"},
        {{"Quenmar", "-r=x=y", "-im=2"}, "im", "2"},
        {{"Quenmar"}, "im", "<null>"},
    };
    for (const Case& c : cases) {
        Arguments args(c.words);
        EXPECT_EQ(text_of(getOption(c.name, args.argc(), args.argv())), c.expected)
            << c.name << " in " << ::testing::PrintToString(c.words);
    }
}

// A word just taken as a value is not skipped: in "-set -set a=1" the second -set is the first
// one's value and also a match of its own, giving "-set" and "a=1".
TEST(GetFlagValues, TakesTheNextWordOfEveryMatchInOrder)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"Quenmar", "-set", "a=1", "-v", "-set", "b=2"}, {"a=1", "b=2"}},
        {{"Quenmar", "-set", "a=1", "-set"}, {"a=1"}},
        {{"Quenmar", "-set", "-set", "a=1"}, {"-set", "a=1"}},
        {{"Quenmar", "-r", "-set", "a=1"}, {"a=1"}},
        {{"Quenmar", "--set", "a=1", "-Set", "b=2"}, {}},
        {{"Quenmar"}, {}},
    };
    for (const Case& c : cases) {
        Arguments args(c.words);
        EXPECT_EQ(getFlagValues("set", args.argc(), args.argv()), c.expected) << ::testing::PrintToString(c.words);
    }
}

TEST(ProgramOptions, KnowEveryWordAndWhetherItTakesAValue)
{
    struct Case {
        const char* word;
        bool known;
        bool takes_value;
    };
    const Case cases[] = {
        {"-f", true, true},         {"-r", true, true},       {"-set", true, true},     {"-tol", true, true},
        {"-output", true, true},    {"-im", true, true},      {"-lv", true, true},      {"-v", true, false},
        {"-?", true, false},        {"-help", true, false},   {"--help", true, false},  {"-h", true, false},
        {"-version", true, false},  {"--version", true, false}, {"--v", false, false},  {"-m", false, false},
        {"-help=1", false, false},  {"f", false, false},      {"-", false, false},      {"", false, false},
    };
    for (const Case& c : cases) {
        const ProgramOption* option = program_option(c.word);
        EXPECT_EQ(option != nullptr, c.known) << c.word;
        // A missing option has already failed the check above; the guard keeps that failure from
        // becoming a null dereference.
        if (option) {
            EXPECT_EQ(option->value != nullptr, c.takes_value) << c.word;
        }
    }
    // "-hv" is one unknown word, not -h and -v bundled, so it must not ask for help.
    Arguments help({"Quenmar", "-f", "x", "-h"}), version({"Quenmar", "--version"}), neither({"Quenmar", "-hv"});
    EXPECT_TRUE(help_requested(help.argc(), help.argv()));
    EXPECT_FALSE(version_requested(help.argc(), help.argv()));
    EXPECT_TRUE(version_requested(version.argc(), version.argv()));
    EXPECT_FALSE(help_requested(neither.argc(), neither.argv()) || version_requested(neither.argc(), neither.argv()));
}

// The warnings printed for a command line, captured from standard error.
std::string warnings_for(const std::vector<std::string>& words)
{
    Arguments args(words);
    std::ostringstream captured;
    // captured is a local, so the old buffer has to go back before the return; otherwise std::cerr
    // would keep a pointer to a destroyed buffer.
    std::streambuf* const err = std::cerr.rdbuf(captured.rdbuf());
    warn_about_words_not_understood(args.argc(), args.argv());
    std::cerr.rdbuf(err);
    return captured.str();
}

TEST(WordsNotUnderstood, AreWarnedAboutOneLineEach)
{
    struct Case {
        std::vector<std::string> words;
        std::string expected;
    };
    // Words without a minus pass silently, so "--stop 10" draws one warning, for --stop alone. A
    // value of -im must equal one whole method name, and its first value counts: "" warns despite
    // the later "simplex", with two spaces where the empty value is printed.
    const Case cases[] = {
        {{"Quenmar", "-f", "in.txt", "-r", "out.plt", "-v", "-lv", "LOG_EVENTS", "-im", "newuoa", "-set", "a=1",
          "-tol", "1e-6", "-output", "pulse.y", "-?", "words", "without", "minus"},
         ""},
        {{"-x"}, ""},  // the program name is not a word of the command line
        {{"Quenmar", "-r", "-x"}, ""},  // a value, whatever it looks like
        {{"Quenmar", "--stop", "10"}, "Warning, --stop is not an option and is ignored; see -help.\n"},
        {{"Quenmar", "-V", "-m", "euler"},
         "Warning, -V is not an option and is ignored; see -help.\n"
         "Warning, -m is not an option and is ignored; see -help.\n"},
        {{"Quenmar", "-v", "-f"}, "Warning, -f has no value and is ignored; see -help.\n"},
        {{"Quenmar", "-im", "simplx"}, "Warning, -im simplx is not one of simplex, newuoa; see -help.\n"},
        {{"Quenmar", "-im", "simplex|newuoa"},
         "Warning, -im simplex|newuoa is not one of simplex, newuoa; see -help.\n"},
        {{"Quenmar", "-im", "", "-im", "simplex"}, "Warning, -im  is not one of simplex, newuoa; see -help.\n"},
        // The method used is the first value of -im, also one taken as another option's value.
        {{"Quenmar", "-r", "-im", "Simplex"}, "Warning, -im Simplex is not one of simplex, newuoa; see -help.\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(warnings_for(c.words), c.expected) << ::testing::PrintToString(c.words);
}

}  // namespace
