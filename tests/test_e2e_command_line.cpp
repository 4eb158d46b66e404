// End-to-end runs of the command line's own options: -set gives one run the
// values an edited init file would give it, -tol the DASSL loop's tolerance;
// the words that cannot be used end the run with one line and status 2
// before anything is written; -help and -version answer and exit; words that
// are not understood are warned about and the run goes on.
#include <cmath>

#include "e2e_support.h"

using namespace e2e;

namespace {

// A short run of the DASSL loop that crosses events of both sources.
InitFile base_init()
{
    // Fields not set here keep the defaults of InitFile, so a default changed there changes every
    // run built on this one.
    InitFile init;
    init.stop = 1.5;
    init.step = 0.1;
    // The double quotes belong to the line's text, so code that replaces the method has to put
    // them in again.
    init.method_line = "\"dassl\"";
    return init;
}

// The init file holding one NAME=VALUE on its line as the file's writer puts
// it: the value text at the start of the line, a string in double quotes.
void hold(InitFile& init, const std::string& setting)
{
    // The text is split at the first equals sign, so a value may itself contain one. The setting
    // must have an equals sign: without it npos + 1 wraps to 0, and both name and value become the
    // whole text.
    const std::size_t equals = setting.find('=');
    const std::string name = setting.substr(0, equals);
    const std::string value = setting.substr(equals + 1);
    // The run settings go through std::stod and std::stoi, which throw on text that does not begin
    // with a number, so only settings with usable numbers belong here. Of the size names only nx
    // has a branch; any other name ends up in the values map.
    if (name == "start") init.start = std::stod(value);
    else if (name == "stop") init.stop = std::stod(value);
    else if (name == "step") init.step = std::stod(value);
    else if (name == "method") init.method_line = "\"" + value + "\"";
    else if (name == "nx") init.nx = std::stoi(value);
    else init.values[name] = value;
}

// Puts a -set before each setting and keeps their order: {"stop=3", "nx=1"} becomes -set stop=3
// -set nx=1. The order matters because a later word for the same name replaces an earlier one.
std::vector<std::string> with_sets(const std::vector<std::string>& settings)
{
    std::vector<std::string> args;
    for (const std::string& s : settings) {
        args.push_back("-set");
        args.push_back(s);
    }
    return args;
}

// Known content for a result file that exists before a refused run; finding it unchanged
// afterwards shows that the file was neither truncated nor rewritten.
const char* const old_result = "an earlier result\n";

// Words added to a command line, and what the program prints about them.
struct WordsAndMessage {
    std::vector<std::string> words;
    // The two tables treat line ends differently. The refusals leave out the final newline and the
    // test adds it; the warnings hold the newline of each line, so that an empty message can stand
    // for no output at all.
    std::string message;
};

}  // namespace

// Adds one comparison to the workspace: a run with -set words against a run of a file edited to
// hold the same values. The edited file is the reference, so no expected numbers need to be kept
// in the tests.
class CommandLine : public Workspace {
protected:
    // The run of base with the -set words of settings is the run of edited,
    // the file that holds their values: the same status, messages and result.
    void expect_the_run_of(const InitFile& edited, const InitFile& base, const std::vector<std::string>& settings,
                           const char* what)
    {
        // The two runs share a workspace, so each has its own init and result file names and
        // neither can overwrite what the other is compared with.
        base.write(path("base.txt"));
        std::vector<std::string> args = {"-f", "base.txt", "-r", "set.plt"};
        for (const std::string& word : with_sets(settings)) args.push_back(word);
        const Outcome set = quenmar(args);
        edited.write(path("edited.txt"));
        const Outcome file = quenmar({"-f", "edited.txt", "-r", "file.plt"});

        // If the reference run fails there is nothing to compare with. The assertion leaves only
        // this helper, so a loop that calls it still goes on to its next case.
        ASSERT_EQ(file.status, 0) << what << file.err;
        EXPECT_EQ(set.status, 0) << what << set.err;
        EXPECT_EQ(set.out, file.out) << what;
        // The two runs read init files of different names, so this holds only for settings whose
        // messages do not name the init file.
        EXPECT_EQ(set.err, file.err) << what;
        EXPECT_EQ(read_file(path("set.plt")), read_file(path("file.plt"))) << what;
        // Two empty results would pass the comparison above, so the content itself has to be
        // checked too.
        EXPECT_NE(read_file(path("set.plt")), "") << what;
    }
};

TEST_F(CommandLine, SettingsGiveTheRunOfAnInitFileHoldingThem)
{
    struct Case {
        const char* what;
        const char* base_method;
        // Each entry is used twice, as the word after -set and as input to hold, so it must be in
        // a form that both understand.
        std::vector<std::string> settings;
    };
    // Each row changes one aspect of the base run. For "stop=2.5" the base file says 1.5 and the
    // edited file 2.5, and both runs must give the same bytes. The base method is written without
    // quotes, which the loop adds. "method=" becomes a pair of double quotes with nothing between
    // them, and "nx=1" is accepted because it repeats the model's own size.
    const Case cases[] = {
        {"a later stop adds output points", "dassl", {"stop=2.5"}},
        {"a finer step adds output points", "dassl", {"step=0.05"}},
        {"a later start", "dassl", {"start=0.35"}},
        {"stop and step of the Euler loop", "euler", {"stop=0.7", "step=0.02"}},
        {"the method", "dassl", {"method=euler"}},
        {"an empty method", "euler", {"method="}},
        {"a size equal to the model's", "dassl", {"nx=1"}},
        {"parameters", "dassl", {"pulse.width=30", "pulse.period=0.4", "trapezoid.nperiod=1"}},
        {"a duration that changes the derived lines", "dassl", {"trapezoid.rising=0.05"}},
        {"a derived line itself", "dassl", {"trapezoid.T_falling=3"}},
        {"start values of a state and an algebraic", "euler", {"$dummy=0.25", "pulse.y=7"}},
        {"words for booleans, blanks around a number", "dassl", {"pulse.amplitude=true", "pulse.offset= 0.5 "}},
        {"a number as C reads it", "dassl", {"trapezoid.amplitude=+.5e1"}},
    };
    for (const Case& c : cases) {
        InitFile base = base_init();
        base.method_line = std::string("\"") + c.base_method + "\"";
        // The copy is taken after the method line is set, so the two files differ only by what
        // hold changes.
        InitFile edited = base;
        for (const std::string& s : c.settings) hold(edited, s);
        expect_the_run_of(edited, base, c.settings, c.what);
    }
}

TEST_F(CommandLine, SettingsApplyInTheirOrderWhereverTheyStand)
{
    base_init().write(path("base.txt"));
    InitFile edited = base_init();
    edited.stop = 0.5;
    edited.write(path("edited.txt"));
    const Outcome file = quenmar({"-f", "edited.txt", "-r", "file.plt"});
    // The first -set stands before -f, so the settings must wait until the file has been read. Of
    // the two stops the last one counts: the result has to match a stop of 0.5, not the 3 given
    // first or the 1.5 in base.txt.
    const Outcome set = quenmar({"-set", "stop=3", "-r", "set.plt", "-set", "stop=0.5", "-f", "base.txt"});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(read_file(path("set.plt")), read_file(path("file.plt")));
}

// The settings of the command line replace the file's values before any
// value is checked, as if the file held them: a file value the run could
// not use is no refusal when a -set word replaces it, the last word naming
// a line is the one checked, and a string is read as the file's line is
// read, double quotes and all.
TEST_F(CommandLine, SettingsReplaceTheFilesValuesBeforeTheyAreChecked)
{
    struct Case {
        const char* what;
        // Puts an unusable or different value into the base file only. A plain function pointer is
        // enough because the lambdas in the table capture nothing.
        void (*spoil)(InitFile&);
        std::vector<std::string> settings;
    };
    const Case cases[] = {
        {"a step of 0 in the file", [](InitFile& f) { f.step = 0; }, {"step=0.01"}},
        {"a start of inf in the file", [](InitFile& f) { f.start = INFINITY; }, {"start=0"}},
        {"a stop of nan in the file", [](InitFile& f) { f.stop = NAN; }, {"stop=1"}},
        {"a refused value replaced again", [](InitFile&) {}, {"step=0", "step=0.01"}},
        {"a quoted method", [](InitFile& f) { f.method_line = "\"dassl\""; }, {"method=\"euler\""}},
        {"a method quoted with a comment", [](InitFile& f) { f.method_line = "\"dassl\""; },
         {"method=\"euler\"  method"}},
    };
    for (const Case& c : cases) {
        InitFile base = base_init();
        c.spoil(base);
        // The reference starts from the clean settings, not from the spoiled base. In the first
        // row the base file holds step 0, the command line gives 0.01, and the edited file holds
        // just 0.01.
        InitFile edited = base_init();
        for (const std::string& s : c.settings) {
            // The method rows bring their own double quotes, and hold would add a second pair.
            // Both rows mean the Euler method, so the line is written directly; a row naming
            // another method would need a change here.
            if (s.rfind("method=", 0) == 0) edited.method_line = "\"euler\"";
            else hold(edited, s);
        }
        expect_the_run_of(edited, base, c.settings, c.what);
    }

    // A value the file holds and no -set word replaces is refused as the
    // file's, one replaced by a value the run cannot use as the last word's.
    InitFile base = base_init();
    base.step = 0;
    base.write(path("base.txt"));
    // The loop above left a set.plt behind. Without removing it, the check at the end could not
    // tell whether the refused runs wrote one.
    std::filesystem::remove(path("set.plt"));
    const Outcome kept = quenmar({"-f", "base.txt", "-r", "set.plt", "-set", "stop=1"});
    // The exit status tells where the refused value came from: 255 for one held by the file, 2 for
    // one given on the command line.
    EXPECT_EQ(kept.status, 255);
    EXPECT_EQ(kept.err, "Error, init file base.txt: step size 0 is not allowed.\n");
    // The first word mends the file's step of 0 and the second spoils it again, so the message
    // must name step=inf and neither the file nor step=0.1.
    const Outcome replaced = quenmar({"-f", "base.txt", "-r", "set.plt", "-set", "step=0.1", "-set", "step=inf"});
    EXPECT_EQ(replaced.status, 2);
    EXPECT_EQ(replaced.err, "Error, -set step=inf: step size inf is not a finite number.\n");
    EXPECT_FALSE(std::filesystem::exists(path("set.plt")));
}

TEST_F(CommandLine, WordsThatCannotBeUsedEndTheRunBeforeAnythingIsWritten)
{
    // Some rows depend on details. The 160 digits form a finite double, so that refusal is not
    // about range; 158 letters and two double quotes also make 160 characters. 99999999999 is
    // beyond a 32-bit integer. "trapezoid.t0" differs from a real name only by case. In the row
    // with two settings the valid stop=2 comes first, yet the message must name foo=1. "true" is
    // refused as a tolerance although a parameter accepts it.
    const WordsAndMessage cases[] = {
        {{"-set", "stop=abc"}, "Error, -set stop=abc: the value of stop must be a real number."},
        {{"-set", "pulse.width=50x"}, "Error, -set pulse.width=50x: the value of pulse.width must be a real number."},
        {{"-set", "pulse.width=0.5 true"},
         "Error, -set pulse.width=0.5 true: the value of pulse.width must be a real number."},
        {{"-set", "trapezoid.nperiod="},
         "Error, -set trapezoid.nperiod=: the value of trapezoid.nperiod must be a real number."},
        {{"-set", "pulse.width=" + std::string(160, '1')},
         "Error, -set pulse.width=" + std::string(160, '1') + ": the value of pulse.width must be a real number."},
        {{"-set", "nx=1.5"}, "Error, -set nx=1.5: the value of nx must be an integer."},
        {{"-set", "np=99999999999"}, "Error, -set np=99999999999: the value of np must be an integer."},
        {{"-set", "method=" + std::string(158, 'e')},
         "Error, -set method=" + std::string(158, 'e') + ": the value of method must be a text on one line."},
        {{"-set", "nx=2"}, "Error, -set nx=2: the model's nx is 1; the sizes cannot be changed."},
        {{"-set", "npstr=1"}, "Error, -set npstr=1: the model's npstr is 0; the sizes cannot be changed."},
        {{"-set", "step=0"}, "Error, -set step=0: step size 0 is not allowed."},
        {{"-set", "stop=inf"}, "Error, -set stop=inf: stop time inf is not a finite number."},
        {{"-set", "pulse.widht=3"},
         "Error, -set pulse.widht=3: the init file has no line named pulse.widht (nearest: pulse.width; "
         "Quenmar_layout prints them all)."},
        {{"-set", "trapezoid.t0=1"},
         "Error, -set trapezoid.t0=1: the init file has no line named trapezoid.t0 (nearest: trapezoid.T0; "
         "Quenmar_layout prints them all)."},
        {{"-set", "pulse.T=1"},
         "Error, -set pulse.T=1: the init file has no line named pulse.T (nearest: pulse.y, pulse.T0; "
         "Quenmar_layout prints them all)."},
        {{"-set", "Pulse.width"}, "Error, -set Pulse.width: not NAME=VALUE."},
        {{"-set", "stop=2", "-set", "foo=1"},
         "Error, -set foo=1: the init file has no line named foo (nearest: stop, nx, ny; Quenmar_layout prints "
         "them all)."},
        {{"-tol", "0"}, "Error, -tol 0: the tolerance must be a positive finite number."},
        {{"-tol", "-1e-6"}, "Error, -tol -1e-6: the tolerance must be a positive finite number."},
        {{"-tol", "abc"}, "Error, -tol abc: the tolerance must be a positive finite number."},
        {{"-tol", "1e-6x"}, "Error, -tol 1e-6x: the tolerance must be a positive finite number."},
        {{"-tol", "inf"}, "Error, -tol inf: the tolerance must be a positive finite number."},
        {{"-tol", "nan"}, "Error, -tol nan: the tolerance must be a positive finite number."},
        {{"-tol", "true"}, "Error, -tol true: the tolerance must be a positive finite number."},
    };
    base_init().write(path("base.txt"));
    for (const WordsAndMessage& c : cases) {
        // The file is written anew for each case, so one overwritten result does not fail the
        // cases after it. The temporary stream closes at the end of the statement, before the
        // program starts.
        std::ofstream(path("old.plt")) << old_result;
        std::vector<std::string> args = {"-f", "base.txt", "-r", "old.plt"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const Outcome run = quenmar(args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.err, c.message + "\n");
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_EQ(read_file(path("old.plt")), old_result) << c.message;

        // The second run names a result file that does not exist. The first run shows that old
        // content survives, this one that no new file is created, not even an empty one.
        std::vector<std::string> fresh_args = {"-f", "base.txt", "-r", "new.plt"};
        fresh_args.insert(fresh_args.end(), c.words.begin(), c.words.end());
        const Outcome fresh = quenmar(fresh_args);
        EXPECT_EQ(fresh.status, 2) << c.message;
        EXPECT_FALSE(std::filesystem::exists(path("new.plt"))) << c.message;
    }
}

TEST_F(CommandLine, ToleranceOfTheDasslLoop)
{
    InitFile dassl = base_init();
    dassl.write(path("dassl.txt"));
    InitFile euler = base_init();
    euler.method_line = "\"euler\"";
    euler.write(path("euler.txt"));
    struct Case {
        const char* file;
        std::vector<std::string> tolerance;
        // Whether the result must be byte for byte that of the same file run without -tol.
        bool same_as_default;
    };
    // The first row gives the default value, so nothing may change. The two rows with 1e-3 must
    // differ, which proves that the option reaches the integrator; one of them also has blanks and
    // a capital E. The Euler row must stay the same because that loop does not use the tolerance.
    const Case cases[] = {
        {"dassl.txt", {"-tol", "1e-10"}, true},
        {"dassl.txt", {"-tol", "1e-3"}, false},
        {"dassl.txt", {"-tol", " 1E-3 "}, false},
        {"euler.txt", {"-tol", "1e-3"}, true},
    };
    for (const Case& c : cases) {
        const Outcome plain = quenmar({"-f", c.file, "-r", "plain.plt"});
        const Outcome run = quenmar({"-f", c.file, "-r", "tol.plt", c.tolerance[0], c.tolerance[1]});
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(run.status, 0) << c.file << " " << c.tolerance[1] << run.err;
        EXPECT_EQ(run.err, "");
        const std::string result = read_file(path("tol.plt"));
        // Compares two booleans, so a row fails as well when the results agree but should differ.
        EXPECT_EQ(result == read_file(path("plain.plt")), c.same_as_default) << c.file << " " << c.tolerance[1];
        // Still a result of every variable.
        const ResultFile parsed = parse_result(result);
        EXPECT_EQ(parsed.sets.size(), parse_result(read_file(path("plain.plt"))).sets.size());
        // at() throws when there are no sets, which fails the test instead of reading past the end
        // of the vector.
        EXPECT_FALSE(parsed.sets.at(0).points.empty());
    }
}

TEST_F(CommandLine, HelpListsEveryOptionWithItsDefaultAndTheExitStatuses)
{
    const Outcome help = quenmar({"-help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* line : {
             "  -f FILE                 the init file (default: Quenmar_init.txt)\n",
             "  -r FILE                 the result file (default: Quenmar_res.plt)\n",
             "  -set NAME=VALUE         replaces the init file's value of NAME after the file is read; "
             "repeatable, applied in order (default: the file's values)\n",
             "  -tol VALUE              relative and absolute tolerance of the DASSL loop, a positive number; "
             "the Euler loop ignores it (default: 1e-10)\n",
             "  -output NAME[,NAME...]  store only these variables, in the model's order, after time (default: "
             "all)\n",
             "  -im simplex|newuoa      initialization method of the DASSL loop (default: simplex)\n",
             "  -v                      progress messages on standard output (default: quiet)\n",
             "  -?                      alone: the usage line\n",
             "  -help, --help, -h       this help\n",
             "  -version, --version     the program's version\n",
             "Quenmar_layout prints them all",
             "Exit statuses:\n",
             "  2    a -set, -tol or -output that cannot be used (nothing is written)\n",
         })
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    // rfind with position 0 can match only at the start, so this tests that the help begins with
    // the usage line. The lines above are searched for anywhere in the text, and their order is
    // not checked.
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + QUENMAR_BINARY + " [OPTION]...\n", 0), 0u);
    // The other spellings, and help among other words, answer the same.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"-f", "missing.txt", "-h"}, {"-?", "-help"},
          {"-help", "-version"}}) {
        // The row with missing.txt must still end with status 0, so help is answered before the
        // init file is opened. When both -help and -version are given, help is the one that
        // answers.
        const Outcome run = quenmar(args);
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(run.out, help.out) << args[0];
        EXPECT_EQ(run.err, "") << args[0];
    }
    // None of these runs names a result file, so a simulation started by mistake would have
    // written the default one.
    EXPECT_FALSE(std::filesystem::exists(path("Quenmar_res.plt")));
}

TEST_F(CommandLine, VersionIsTheProjectsWithTheRevisionWhenKnown)
{
    const Outcome version = quenmar({"-version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    // The two literals are joined by the compiler, so PROJECT_VERSION must be defined as a string
    // literal.
    const std::string line = "Quenmar " PROJECT_VERSION;
    ASSERT_EQ(version.out.rfind(line, 0), 0u) << version.out;
    const std::string revision = version.out.substr(line.size());
    // A bare newline after the version means that no revision is known; anything else must have
    // the full form " (revision X)" and a newline.
    if (revision != "\n") {
        const std::string prefix = " (revision ", suffix = ")\n";
        // Strictly longer means that the revision is not empty. It also keeps the size
        // subtractions below from wrapping, so a failure has to stop the test here.
        ASSERT_GT(revision.size(), prefix.size() + suffix.size()) << version.out;
        EXPECT_EQ(revision.substr(0, prefix.size()), prefix) << version.out;
        EXPECT_EQ(revision.substr(revision.size() - suffix.size()), suffix) << version.out;
        // The first blank or parenthesis after the prefix must be the closing one, so the revision
        // is a single word. For " (revision ab12)\n" the size is 17, the search starts at 11 and
        // stops at 15, which is 17 - 2.
        EXPECT_EQ(revision.find_first_of(" ()", prefix.size()), revision.size() - suffix.size()) << version.out;
    }
    const Outcome other = quenmar({"--version", "-f", "missing.txt"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, version.out);
    EXPECT_FALSE(std::filesystem::exists(path("Quenmar_res.plt")));
}

TEST_F(CommandLine, WordsThatAreNotUnderstoodAreWarnedAboutAndTheRunGoesOn)
{
    // A word without a dash after an unknown option, such as the 10 after --stop, gets no warning
    // of its own. In the last row nothing is printed: -lv takes -x as its value, and -? counts
    // only when it stands alone. That row also requires newuoa to give the same result as the
    // default method.
    const WordsAndMessage cases[] = {
        {{"--stop", "10"}, "Warning, --stop is not an option and is ignored; see -help.\n"},
        {{"-file", "x.txt"}, "Warning, -file is not an option and is ignored; see -help.\n"},
        {{"-V", "-"},
         "Warning, -V is not an option and is ignored; see -help.\n"
         "Warning, - is not an option and is ignored; see -help.\n"},
        {{"-im", "simplx"}, "Warning, -im simplx is not one of simplex, newuoa; see -help.\n"},
        {{"-tol"}, "Warning, -tol has no value and is ignored; see -help.\n"},
        {{"-set"}, "Warning, -set has no value and is ignored; see -help.\n"},
        {{"-output"}, "Warning, -output has no value and is ignored; see -help.\n"},
        {{"-lv"}, "Warning, -lv has no value and is ignored; see -help.\n"},
        {{"-im", "newuoa", "-lv", "-x", "-?"}, ""},
    };
    base_init().write(path("base.txt"));
    const Outcome plain = quenmar({"-f", "base.txt", "-r", "plain.plt"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const WordsAndMessage& c : cases) {
        // The words under test come last, so a lone -tol or -set has nothing after it to take as
        // its value.
        std::vector<std::string> args = {"-f", "base.txt", "-r", "run.plt"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const Outcome run = quenmar(args);
        EXPECT_EQ(run.status, 0) << c.words[0];
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out, "") << c.words[0];
        // A warning alone is not enough: the result must equal the plain run's, so the ignored
        // words had no effect on the simulation.
        EXPECT_EQ(read_file(path("run.plt")), read_file(path("plain.plt"))) << c.words[0];
    }
    // A value option as the last word counts as absent: the default holds.
    const Outcome last = quenmar({"-f", "base.txt", "-r"});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(last.err, "Warning, -r has no value and is ignored; see -help.\n");
    // With -r ignored, the result must be under the default name and have the same content as the
    // plain run's.
    EXPECT_EQ(read_file(path("Quenmar_res.plt")), read_file(path("plain.plt")));
}
