// Faults while the built program writes its result: a file system with no
// room for the temporary file, a folder that takes no new file, and SIGTERM,
// SIGINT or SIGHUP in the middle of the write. Each must leave the previous
// result byte for byte as it was (or the complete new one where it can be
// written safely) and never a temporary file beside it. The file systems are
// small tmpfs mounts in a mount namespace of the test's own, which vanish
// with the test process.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "e2e_support.h"

using namespace e2e;

namespace {

void write_text(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return;
    const ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

// Gives this process a mount namespace of its own, where mounts are seen by
// no other process and vanish with it: as root directly, otherwise as root of
// a new user namespace. Empty when that worked, else why not.
std::string own_mount_namespace()
{
    static const std::string outcome = [] {
        if (unshare(CLONE_NEWNS) != 0) {
            const std::string as_root = std::strerror(errno);
            const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return "no mount namespace (" + as_root + ") and no user namespace (" + std::strerror(errno) + ")";
            write_text("/proc/self/setgroups", "deny");
            write_text("/proc/self/uid_map", "0 " + uid + " 1");
            write_text("/proc/self/gid_map", "0 " + gid + " 1");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mounts cannot be made private: ") + std::strerror(errno);
        return std::string();
    }();
    return outcome;
}

// A tmpfs on a folder of the workspace for the length of a test.
class SmallFileSystem {
public:
    SmallFileSystem(const std::filesystem::path& at, const std::string& options) : at_(at)
    {
        std::filesystem::create_directories(at);
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) failure_ = std::strerror(errno);
    }
    ~SmallFileSystem() { umount2(at_.c_str(), MNT_DETACH); }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Empty when it is mounted, else why not.
    const std::string& failure() const { return failure_; }

private:
    std::filesystem::path at_;
    std::string failure_;
};

// Takes every free inode of the file system with empty files.
void use_up_inodes(const std::filesystem::path& folder)
{
    for (int i = 0;; ++i) {
        const int fd = open((folder / ("inode" + std::to_string(i))).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            return;
        }
        close(fd);
    }
}

// Takes every free byte of the file system with one file.
void use_up_space(const std::filesystem::path& folder)
{
    const int fd = open((folder / "space").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// An init file of the shipped example that ends at the given time.
InitFile example_until(double stop)
{
    InitFile init;
    init.method_line = "\"dassl\"";
    init.stop = stop;
    return init;
}

class ResultFaults : public Workspace {
protected:
    // The result, standard output and exit status of a run of init in a
    // folder of its own.
    struct Reference {
        std::string result, out;
    };
    Reference reference(const InitFile& init, const std::string& name)
    {
        init.write(path(name + ".txt"));
        const Outcome ran = quenmar({"-f", name + ".txt", "-r", name + ".plt"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        return {read_file(path(name + ".plt")), ran.out};
    }

    // True when small file systems can be mounted here; else reason says why not.
    bool mounts_possible()
    {
        reason = own_mount_namespace();
        if (reason.empty()) {
            const SmallFileSystem probe(path("probe"), "size=64k");
            if (!probe.failure().empty()) reason = "no tmpfs can be mounted: " + probe.failure();
        }
        return reason.empty();
    }

    std::string reason;
};

// A full file system where the old result lies: no temporary file can be
// made (no inode) or written (no space). The run ends with the write error
// and the old result is untouched; never is it written over in place.
TEST_F(ResultFaults, AFullFileSystemKeepsTheOldResult)
{
    if (!mounts_possible()) GTEST_SKIP() << reason;
    const Reference old = reference(example_until(1), "old");
    const Reference fresh = reference(example_until(5), "new");
    ASSERT_GT(fresh.result.size(), old.result.size());

    struct Case {
        const char* name;
        bool no_space, no_inode;
    };
    const Case cases[] = {{"no inode left", false, true}, {"no space left", true, false}, {"nothing left", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmallFileSystem fs(path("full"), "size=1m,nr_inodes=64");
        ASSERT_EQ(fs.failure(), "") << "tmpfs";
        std::ofstream(path("full/res.plt"), std::ios::binary) << old.result;
        if (c.no_space) use_up_space(path("full"));
        if (c.no_inode) use_up_inodes(path("full"));
        const std::vector<std::string> before = names_in(path("full"));

        const Outcome ran = quenmar({"-f", "new.txt", "-r", "full/res.plt"});
        EXPECT_EQ(ran.status, 255);
        EXPECT_EQ(ran.err, "Error, couldn't write to output file full/res.plt\n");
        EXPECT_EQ(ran.out, fresh.out);
        EXPECT_TRUE(read_file(path("full/res.plt")) == old.result) << "the old result was changed";
        EXPECT_EQ(names_in(path("full")), before);
    }
}

// A folder that takes no new file (here: on a read-only file system) with a
// writable result in it: writing in place is the only way, and it is taken
// only when the room for the whole new result is there.
TEST_F(ResultFaults, AResultInAFolderThatTakesNoNewFileIsWrittenInPlaceWhenThereIsRoom)
{
    if (!mounts_possible()) GTEST_SKIP() << reason;
    const Reference shorter = reference(example_until(1), "short");
    const Reference longer = reference(example_until(5), "long");
    ASSERT_GT(longer.result.size(), shorter.result.size());

    struct Case {
        const char* name;
        const Reference& old;
        const char* init;
        const Reference& fresh;
        bool room;
    };
    const Case cases[] = {
        {"a longer result over a shorter one", shorter, "long.txt", longer, true},
        {"a shorter result over a longer one", longer, "short.txt", shorter, true},
        {"no room for the longer result", shorter, "long.txt", longer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result lives on a file system of its own, bound over its name
        // in a folder whose file system is then made read-only.
        const SmallFileSystem store(path("store"), "size=1m,nr_inodes=64");
        const SmallFileSystem folder(path("folder"), "size=1m,nr_inodes=64");
        ASSERT_EQ(store.failure() + folder.failure(), "") << "tmpfs";
        std::ofstream(path("store/res.plt"), std::ios::binary) << c.old.result;
        std::ofstream(path("folder/res.plt"));
        ASSERT_EQ(mount(path("store/res.plt").c_str(), path("folder/res.plt").c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, path("folder").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        ASSERT_EQ(open(path("folder/new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
        ASSERT_EQ(errno, EROFS);
        if (!c.room) use_up_space(path("store"));
        const std::vector<std::string> before = names_in(path("store"));

        const Outcome ran = quenmar({"-f", c.init, "-r", "folder/res.plt"});
        EXPECT_EQ(ran.out, c.fresh.out);
        if (c.room) {
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(ran.err, "Warning, the result file folder/res.plt is written in place, as its folder takes no "
                               "new file (Read-only file system); SIGKILL or a power cut during the write would "
                               "leave it incomplete.\n");
            EXPECT_TRUE(read_file(path("store/res.plt")) == c.fresh.result) << "not the new result";
        } else {
            EXPECT_EQ(ran.status, 255);
            EXPECT_EQ(ran.err, "Error, couldn't write to output file folder/res.plt\n");
            EXPECT_TRUE(read_file(path("store/res.plt")) == c.old.result) << "the old result was changed";
        }
        EXPECT_EQ(names_in(path("store")), before);
        umount2(path("folder/res.plt").c_str(), MNT_DETACH);
    }
}

// The program started on its own, so that it can be stopped and signalled:
// the three ending signals act as by default in it, or SIGHUP is ignored as
// under nohup.
pid_t start_quenmar(const std::filesystem::path& dir, const std::vector<std::string>& args, bool ignore_hangup)
{
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    if (ignore_hangup) signal(SIGHUP, SIG_IGN);
    // A signal that dumps core by default leaves no core file in the folder.
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int out = open("stdout.txt", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    const int err = open("stderr.txt", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(QUENMAR_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUENMAR_BINARY, argv.data());
    _exit(127);
}

// The size of the program's temporary file for res.plt in dir, or -1 when
// there is none.
long long temporary_size(const std::filesystem::path& dir)
{
    for (const std::string& name : names_in(dir))
        if (name.rfind("res.plt.", 0) == 0) {
            struct stat s;
            if (stat((dir / name).c_str(), &s) == 0) return s.st_size;
        }
    return -1;
}

// Waits for the end of pid, killing it after a generous limit; its wait status.
int wait_for_end(pid_t pid)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// A signal while the result is being written, of every kind whose default
// action ends the process (SIGKILL and SIGSTOP aside): the program removes
// its temporary file and ends as killed by that signal; the old result is
// untouched. An ignored SIGHUP stays ignored. The write is caught for
// certain: once the temporary file appears the program is stopped, and the
// signal is sent only while the file is shorter than the whole result.
struct SignalCase {
    const char* name;
    int signal;
    bool ignored;
};

class SignalDuringTheWrite : public ResultFaults, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringTheWrite, LeavesNoTemporaryFile)
{
    const SignalCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer handles these itself, in the program as in any process
    // that has a handler of its own: the program keeps that handler.
    if (c.signal == SIGSEGV || c.signal == SIGBUS || c.signal == SIGFPE)
        GTEST_SKIP() << "the sanitizer's own handler takes this signal";
#endif
    // About 100 000 rows, some 25 MB: the write takes a good part of a second.
    InitFile init;
    init.stop = 10;
    init.step = 1e-4;
    init.write(path("in.txt"));
    const std::vector<std::string> args = {"-f", "in.txt", "-r", "res.plt"};
    ASSERT_EQ(quenmar(args).status, 0);
    const std::string old = read_file(path("res.plt"));
    const std::vector<std::string> before = names_in(dir);

    int status = 0;
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        const pid_t pid = start_quenmar(dir, args, c.ignored);
        ASSERT_GT(pid, 0);
        while (temporary_size(dir) < 0 && waitpid(pid, &status, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
            const long long size = temporary_size(dir);
            caught = size >= 0 && size < static_cast<long long>(old.size());
            if (caught) kill(pid, c.signal);
            kill(pid, SIGCONT);
            status = wait_for_end(pid);
        }
    }
    ASSERT_TRUE(caught) << "the write was never caught in the middle";
    if (c.ignored) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
    }
    EXPECT_EQ(names_in(dir), before);
    EXPECT_TRUE(read_file(path("res.plt")) == old) << "the old result was changed";
}

std::vector<SignalCase> fatal_signal_cases()
{
    std::vector<SignalCase> cases = {
        {"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, false},       {"SIGHUP", SIGHUP, false},
        {"SIGHUP_ignored", SIGHUP, true}, {"SIGQUIT", SIGQUIT, false}, {"SIGABRT", SIGABRT, false},
        {"SIGALRM", SIGALRM, false}, {"SIGPIPE", SIGPIPE, false},     {"SIGUSR1", SIGUSR1, false},
        {"SIGUSR2", SIGUSR2, false}, {"SIGSEGV", SIGSEGV, false},     {"SIGBUS", SIGBUS, false},
        {"SIGFPE", SIGFPE, false},   {"SIGILL", SIGILL, false},       {"SIGTRAP", SIGTRAP, false},
        {"SIGSYS", SIGSYS, false},   {"SIGVTALRM", SIGVTALRM, false}, {"SIGPROF", SIGPROF, false},
        {"SIGXCPU", SIGXCPU, false}, {"SIGXFSZ", SIGXFSZ, false},     {"SIGIO", SIGIO, false},
        {"SIGPWR", SIGPWR, false},   {"SIGSTKFLT", SIGSTKFLT, false},
    };
    cases.push_back({"SIGRTMIN", SIGRTMIN, false});
    cases.push_back({"SIGRTMAX", SIGRTMAX, false});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryFatalSignal, SignalDuringTheWrite, ::testing::ValuesIn(fatal_signal_cases()),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// Written in place, the result is the old one or the whole new one whatever
// SIGTERM, SIGINT or SIGHUP does: they are held from the first byte to the
// last and end the program once the file is complete. The program says
// before it starts that it writes in place. The write is caught for
// certain: the program is stopped once it has said so and its first bytes
// are in the file, and the signal is sent only when the file is then
// neither the old result nor the new one.
TEST_F(ResultFaults, AnEndingSignalDuringAWriteInPlaceIsHeldUntilTheFileIsComplete)
{
    if (!mounts_possible()) GTEST_SKIP() << reason;
    const Reference shorter = reference(example_until(1), "short");
    InitFile big = example_until(10);
    big.step = 1e-4;
    const Reference longer = reference(big, "long");
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const SmallFileSystem store(path("store"), "size=128m,nr_inodes=64");
        const SmallFileSystem folder(path("folder"), "size=1m,nr_inodes=64");
        ASSERT_EQ(store.failure() + folder.failure(), "") << "tmpfs";
        std::ofstream(path("folder/res.plt"));
        ASSERT_EQ(mount(path("store/res.plt").c_str(), path("folder/res.plt").c_str(), nullptr, MS_BIND, nullptr),
                  -1);  // the store's file is made below, for each attempt
        int status = 0;
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            umount2(path("folder/res.plt").c_str(), MNT_DETACH);
            std::ofstream(path("store/res.plt"), std::ios::binary | std::ios::trunc) << shorter.result;
            mount(nullptr, path("folder").c_str(), nullptr, MS_REMOUNT, nullptr);
            ASSERT_EQ(mount(path("store/res.plt").c_str(), path("folder/res.plt").c_str(), nullptr, MS_BIND,
                            nullptr),
                      0)
                << std::strerror(errno);
            ASSERT_EQ(mount(nullptr, path("folder").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
            const pid_t pid = start_quenmar(dir, {"-f", "long.txt", "-r", "folder/res.plt"}, false);
            ASSERT_GT(pid, 0);
            // Said, then begun: the header's row count differs from the old one's.
            const auto begun = [&] {
                std::ifstream file(path("store/res.plt"), std::ios::binary);
                std::string head(64, '\0');
                file.read(head.data(), static_cast<std::streamsize>(head.size()));
                return read_file(path("stderr.txt")).find("is written in place") != std::string::npos &&
                       head != shorter.result.substr(0, head.size());
            };
            while (!begun() && waitpid(pid, &status, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
                const std::string now = read_file(path("store/res.plt"));
                caught = now != shorter.result && now != longer.result;
                if (caught) kill(pid, signal);
                kill(pid, SIGCONT);
                status = wait_for_end(pid);
            }
        }
        ASSERT_TRUE(caught) << "the write was never caught in the middle";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;
        EXPECT_TRUE(read_file(path("store/res.plt")) == longer.result) << "not the whole new result";
        EXPECT_EQ(names_in(path("store")), std::vector<std::string>{"res.plt"});
        umount2(path("folder/res.plt").c_str(), MNT_DETACH);
    }
}

// A replaced result keeps the old file's permissions and its group, where
// the user may give a file that group (root: any group).
TEST_F(ResultFaults, AReplacedResultKeepsItsModeAndGroup)
{
    example_until(1).write(path("in.txt"));
    ASSERT_EQ(quenmar({"-f", "in.txt", "-r", "res.plt"}).status, 0);
    gid_t group = getegid();
    if (geteuid() == 0) {
        group = getegid() == 1 ? 2 : 1;
    } else {
        gid_t groups[64];
        const int count = getgroups(64, groups);
        for (int i = 0; i < count; ++i)
            if (groups[i] != getegid()) group = groups[i];
        if (group == getegid()) GTEST_SKIP() << "the user belongs to no second group";
    }
    ASSERT_EQ(chown(path("res.plt").c_str(), static_cast<uid_t>(-1), group), 0) << std::strerror(errno);
    for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{02660}}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(path("res.plt").c_str(), mode), 0);
        ASSERT_EQ(quenmar({"-f", "in.txt", "-r", "res.plt"}).status, 0);
        struct stat after;
        ASSERT_EQ(stat(path("res.plt").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_EQ(after.st_gid, group);
    }
}

}  // namespace
