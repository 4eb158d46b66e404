// One run as a library call: the command line parsed into a run request and run
// in this process gives, case for case, what the program gives as a process
// (status, messages, result file), and any number of runs in one process,
// in any order, give the same answers as the first (no state is carried
// from one run to the next). The runtime's console output of a run can be
// kept as texts instead of printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Quenmar.h"
#include "e2e_support.h"
#include "engine.h"

namespace {

using e2e::Outcome;
using e2e::read_file;

// A command line after the program's name; {init} stands for the path of
// the shipped example and {result} for the result file.
struct Case {
    const char* what;
    std::vector<std::string> words;
    // Whether the numerical routines print (their own diagnostics go to the
    // process's standard output and are not kept with the runtime's).
    bool routines_print = false;
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"the example", {}},
        {"the Euler loop", {"-set", "method=euler", "-set", "step=0.02"}},
        {"NEWUOA and a later stop", {"-im", "newuoa", "-set", "stop=2"}},
        {"chosen variables", {"-output", "pulse.y,trapezoid.y", "-set", "stop=1.5"}},
        {"a tolerance and a fast pulse", {"-tol", "1e-6", "-set", "pulse.period=0.3"}},
        {"endless trapezoid periods", {"-set", "trapezoid.nperiod=-1", "-set", "stop=3"}},
        {"a late start", {"-set", "start=2", "-set", "stop=3.5", "-set", "pulse.startTime=2.2"}},
        {"events traced", {"-lv", "LOG_EVENTS", "-set", "stop=0.6"}},
        {"progress messages", {"-v", "-set", "stop=0.4"}},
        {"an unknown -set name", {"-set", "pulse.widht=3"}},
        {"a -set value of the wrong kind", {"-set", "nx=1.5"}},
        {"a step of 0", {"-set", "step=0"}},
        {"an unknown -output name", {"-output", "pulse.z"}},
        {"a tolerance that is no number", {"-tol", "fine"}},
        {"a missing init file", {"-f", "{missing}"}},
        {"an unrecognized method", {"-set", "method=Euler", "-set", "stop=0.5"}},
        {"samplings too many to store", {"-set", "pulse.period=1e-12"}},
        {"an integrator failure", {"-tol", "1e-300", "-set", "stop=0.2"}, true},
        {"a result file that is the init file", {"-r", "{init}"}},
    };
    return all;
}

class LibraryRun : public e2e::Workspace {
protected:
    // The words of a case with its paths filled in; the init file comes
    // first unless the case names one.
    std::vector<std::string> words_of(const Case& c, const std::string& result) const
    {
        std::vector<std::string> words = {"Quenmar", "-f", std::string(EXAMPLES_DIR) + "/Quenmar_init.txt", "-r",
                                          result};
        for (std::string word : c.words) {
            if (word == "{init}") word = std::string(EXAMPLES_DIR) + "/Quenmar_init.txt";
            if (word == "{missing}") word = path("missing.txt").string();
            words.push_back(word);
        }
        return words;
    }

    struct Answer {
        int status;
        std::string out, err, message, result;
    };

    // The case run as a library caller runs it, the console kept.
    Answer in_process(const Case& c)
    {
        std::vector<std::string> words = words_of(c, path("library.plt").string());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        std::filesystem::remove(path("library.plt"));
        RunRequest settings;
        ParseOutcome parsed;
        Answer answer;
        {
            const ConsoleCapture console;
            parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), quenmar_model, settings,
                                        "Quenmar test");
            answer.out = console.out();
            answer.err = console.err();
        }
        answer.status = parsed.status;
        if (parsed.run) {
            PlotFileSink sink(settings.result_file);
            const RunReport report = run_quietly(settings, quenmar_model, sink);
            answer.status = report.status;
            answer.out += report.out;
            answer.err += report.err;
        }
        answer.message = first_line(answer.err);
        if (answer.message.empty()) answer.message = first_line(answer.out);
        answer.result = read_file(path("library.plt"));
        return answer;
    }

    Outcome as_process(const Case& c)
    {
        std::vector<std::string> words = words_of(c, path("program.plt").string());
        words.erase(words.begin());
        std::filesystem::remove(path("program.plt"));
        return quenmar(words);
    }
};

TEST_F(LibraryRun, GivesWhatTheProgramGives)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Outcome program = as_process(c);
        const Answer library = in_process(c);
        EXPECT_EQ(library.status & 0xff, program.status);
        EXPECT_EQ(library.err, program.err);
        if (!c.routines_print) {
            EXPECT_EQ(library.out, program.out);
        }
        EXPECT_EQ(library.result, read_file(path("program.plt")));
    }
    // The program writes a result in most cases and refuses some up front.
    EXPECT_NE(in_process(cases()[0]).result, "");
}

TEST_F(LibraryRun, RunsInOneProcessCarryNothingOver)
{
    std::vector<Answer> first;
    for (const Case& c : cases()) first.push_back(in_process(c));
    std::vector<std::size_t> order(cases().size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 shuffle(20270103);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (std::size_t i : order) {
            SCOPED_TRACE(cases()[i].what);
            const Answer again = in_process(cases()[i]);
            EXPECT_EQ(again.status, first[i].status);
            EXPECT_EQ(again.err, first[i].err);
            EXPECT_EQ(again.out, first[i].out);
            EXPECT_EQ(again.result, first[i].result);
        }
    }
}

TEST(Console, CaptureKeepsBothStreamsAndRestoresThem)
{
    std::streambuf* const out_before = std::cout.rdbuf();
    std::streambuf* const err_before = std::cerr.rdbuf();
    {
        const ConsoleCapture console;
        std::cout << "to standard output\n";
        std::cerr << "to standard error\n";
        EXPECT_EQ(console.out(), "to standard output\n");
        EXPECT_EQ(console.err(), "to standard error\n");
    }
    EXPECT_EQ(std::cout.rdbuf(), out_before);
    EXPECT_EQ(std::cerr.rdbuf(), err_before);
}

TEST(Console, TheMessageIsTheFirstLineThatIsNotBlank)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"one\ntwo\n", "one"},
        {"\n  \n\t indented line \nnext\n", "indented line"},
        {"no newline", "no newline"},
        {"\n\n", ""},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(first_line(text), line) << text;
}

}  // namespace
