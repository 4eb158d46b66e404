// The option scans over the raw argument vector: whole-word, case-sensitive
// matches, the value in the next word, and the "-name=value" form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace {

// An argument vector as the process receives it, program name first.
struct Arguments {
    explicit Arguments(std::vector<std::string> words) : words_(std::move(words))
    {
        for (std::string& w : words_) pointers_.push_back(&w[0]);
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
    std::unique_ptr<char[]> owned(value);
    return owned ? std::string(owned.get()) : "<null>";
}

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
        args.argv()[2][0] = 'X';
    }
    EXPECT_EQ(text_of(value), "result.plt");
}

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

}  // namespace
