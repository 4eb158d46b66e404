// The result sinks: every stored row of a run goes into an in-memory table
// (time, then the stored states, derivatives and algebraics, as the run's
// columns say), so that a run pays only for what it keeps; at the end the
// plot-file sink writes the whole table at once as a Ptolemy plot file, one
// data set per variable, through a temporary file that replaces the previous
// result only once it is complete; a full disk or a signal during the write
// leaves the previous result as it was and no temporary file behind. The
// column sink keeps the same rows as columns of doubles instead. The table
// is sized from the planned rows and grows geometrically when a run stores
// more, so no row is lost and appending stays amortised constant time.
// Sizes are computed in 64 bits; a size the table cannot index (its
// positions, counted in doubles, are an int) is a failed allocation.
#include "result_sink.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Rows the table can hold when a position, an int counted in doubles, must
// be able to index every place.
std::int64_t largest_row_count(std::int64_t width)
{
    const std::int64_t by_position = std::numeric_limits<int>::max() / width;
    const std::int64_t by_bytes = static_cast<std::int64_t>(std::numeric_limits<std::ptrdiff_t>::max() /
                                                            static_cast<std::ptrdiff_t>(sizeof(double))) /
                                  width;
    return std::min(by_position, by_bytes);
}

// The size reported when the table cannot be had: rows * the values stored
// per row (2 nx + ny when every variable is), which can exceed 64 bits, so it
// is built as sign and a 128-bit magnitude (at most 2^63 * 2^33) and written
// out digit by digit.
std::string size_figure(std::int64_t rows, std::int64_t per_row)
{
    const bool negative = (rows < 0) != (per_row < 0) && rows != 0 && per_row != 0;
    const auto magnitude = [](std::int64_t v) {
        return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    };
    unsigned __int128 product = static_cast<unsigned __int128>(magnitude(rows)) * magnitude(per_row);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(product % 10)));
        product /= 10;
    } while (product != 0);
    return (negative ? "-" : "") + digits;
}
}  // namespace

// ---------------------------------------------------------------------------
// The table

ResultSink::~ResultSink() { std::free(table_); }

// Resizes the table to rows rows, keeping its contents. False (and the old
// table untouched) when the memory cannot be had.
bool ResultSink::resize(std::int64_t rows)
{
    if (rows > largest_row_count(width_)) return false;
    const std::size_t bytes = static_cast<std::size_t>(rows * width_) * sizeof(double);
    if (bytes == 0) {
        std::free(table_);
        table_ = nullptr;
        capacity_ = 0;
        return true;
    }
    void* table = std::realloc(table_, bytes);
    if (!table) return false;
    table_ = static_cast<double*>(table);
    capacity_ = rows;
    return true;
}

// Doubles the capacity (at least a few rows), within what the table can index.
bool ResultSink::grow()
{
    constexpr std::int64_t fewest_rows = 16;
    const std::int64_t largest = largest_row_count(width_);
    if (capacity_ >= largest) return false;
    if (rows_before_growth_fails_for_tests >= 0) return false;
    return resize(std::min(largest, std::max(fewest_rows, 2 * capacity_)));
}

int ResultSink::open(const ResultColumns& columns, std::int64_t planned_rows, std::int64_t values_per_row)
{
    std::int64_t rows = planned_rows;
    if (rows < 0) {
        std::cerr << "Warning automatic output steps not supported in Tessivar yet." << std::endl;
        std::cerr << "Attempt to solve this by allocating large amount of result data." << std::endl;
        rows = rows == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -rows;
    }

    // The rows of an earlier run are given up; the store starts empty.
    forget_earlier_run();
    std::free(table_);
    table_ = nullptr;
    rows_ = 0;
    capacity_ = 0;
    bool layout_made = true;
    try {
        columns_ = columns;
    } catch (const std::bad_alloc&) {
        columns_ = ResultColumns{};
        layout_made = false;
    }
    width_ = columns_.width();
    // Every column has its name.
    if (static_cast<std::int64_t>(columns_.names.size()) != width_) layout_made = false;
    if (!layout_made || !resize(rows)) {
        std::cerr << "Error allocating simulation result data of size " << size_figure(rows, values_per_row)
                  << std::endl;
        return -1;
    }
    return 0;
}

bool ResultSink::has_room()
{
    const bool full = rows_ >= capacity_ || rows_ == rows_before_growth_fails_for_tests;
    if (full && !grow()) {
        std::cout << "Too many points: " << rows_ << " max points: " << capacity_ << std::endl;
        return false;
    }
    return true;
}

bool ResultSink::add(const sim_DATA* d)
{
    if (!has_room()) return false;
    double* row = table_ + rows_ * width_;
    *row++ = d->time;
    for (long_int i : columns_.states) *row++ = d->states[i];
    for (long_int i : columns_.derivatives) *row++ = d->statesDerivatives[i];
    for (long_int i : columns_.algebraics) *row++ = d->algebraics[i];
    ++rows_;
    return true;
}

bool ResultSink::add_row(const double* values)
{
    if (!has_room()) return false;
    std::copy(values, values + width_, table_ + rows_ * width_);
    ++rows_;
    return true;
}

// ---------------------------------------------------------------------------
// Columns in memory

int ColumnSink::close()
{
    try {
        values_.assign(static_cast<std::size_t>(columns().width()), std::vector<double>());
        for (std::int64_t c = 0; c < columns().width(); ++c) {
            std::vector<double>& column = values_[static_cast<std::size_t>(c)];
            column.resize(static_cast<std::size_t>(rows()));
            for (std::int64_t r = 0; r < rows(); ++r) column[static_cast<std::size_t>(r)] = value(r, c);
        }
    } catch (const std::bad_alloc&) {
        values_.clear();
        std::cerr << "Error, no memory for the result's columns." << std::endl;
        return -1;
    }
    return 0;
}

namespace {
// The longest text of a number below, with room to spare, and the slot a
// number's text is kept in: whole slots are copied into the output, a fixed
// size that takes a few moves instead of a call.
constexpr std::size_t number_room = 31;
constexpr std::size_t number_slot = number_room + 1;

// A number as printf's %.16g writes it, into number_room characters at
// first; returns its length.
std::size_t format_number(char* first, double value)
{
    return static_cast<std::size_t>(
        std::to_chars(first, first + number_room, value, std::chars_format::general, 16).ptr - first);
}

// Buffered text output to a C stream; numbers as printf's %.16g writes them.
// Without a stream it only counts the bytes.
class PlotWriter {
public:
    explicit PlotWriter(std::FILE* file) : file_(file) {}

    void text(const char* s) { bytes(s, std::strlen(s)); }
    void text(const char* s, std::size_t n) { bytes(s, n); }
    void character(char c) { bytes(&c, 1); }
    void integer(long long value)
    {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        bytes(digits, static_cast<std::size_t>(result.ptr - digits));
    }
    void number(double value)
    {
        char digits[number_room];
        bytes(digits, format_number(digits, value));
    }
    void end_line() { character('\n'); }

    // The lines of a data set: room for a whole line is made once, then its
    // parts go in without further checks. A number's text is copied as its
    // whole slot of number_slot bytes, of which the first n count.
    void make_room(std::size_t n)
    {
        if (used_ + n > sizeof buffer_) flush();
    }
    void slot_text(const char* slot, std::size_t n)
    {
        std::memcpy(buffer_ + used_, slot, number_slot);
        used_ += n;
    }
    void separator()
    {
        std::memcpy(buffer_ + used_, ", ", 2);
        used_ += 2;
    }
    void unchecked_end_line() { buffer_[used_++] = '\n'; }

    // True when every byte reached the stream.
    bool flush()
    {
        if (used_ > 0 && file_ && std::fwrite(buffer_, 1, used_, file_) != used_) failed_ = true;
        bytes_ += used_;
        used_ = 0;
        return !failed_;
    }

    // The bytes flushed so far.
    std::uint64_t bytes() const { return bytes_; }

private:
    void bytes(const char* s, std::size_t n)
    {
        if (used_ + n > sizeof buffer_) flush();
        std::memcpy(buffer_ + used_, s, n);
        used_ += n;
    }

    std::FILE* file_;
    char buffer_[1 << 16];
    std::size_t used_ = 0;
    std::uint64_t bytes_ = 0;
    bool failed_ = false;
};

// The time of every row as text, formatted once: every data set starts its
// lines with it. Without memory for the texts each time is formatted where
// it is written.
class TimeTexts {
public:
    TimeTexts(const ResultSink& table, std::int64_t rows)
        : table_(table), texts_(rows > 0 ? new (std::nothrow) char[static_cast<std::size_t>(rows) * slot] : nullptr)
    {
        if (!texts_) return;
        for (std::int64_t r = 0; r < rows; ++r) {
            char* first = texts_.get() + r * slot;
            first[slot - 1] = static_cast<char>(format_number(first, table_.value(r, 0)));
        }
    }

    // The time of row r into a line of a data set (room made).
    void write(PlotWriter& out, std::int64_t r) const
    {
        if (!texts_) {
            out.number(table_.value(r, 0));
            return;
        }
        const char* first = texts_.get() + r * slot;
        out.slot_text(first, static_cast<std::size_t>(first[slot - 1]));
    }

private:
    static constexpr std::int64_t slot = number_slot;  // the text, then its length in the last byte
    const ResultSink& table_;
    std::unique_ptr<char[]> texts_;
};

// The text of the value last written in a column, kept while the same bits
// repeat: discrete values and held signals stay the same for many rows.
class RepeatedValueText {
public:
    // The value into a line of a data set (room made).
    void write(PlotWriter& out, double value)
    {
        if (!valid_ || std::memcmp(&value, &value_, sizeof value) != 0) {
            length_ = format_number(text_, value);
            value_ = value;
            valid_ = true;
        }
        out.slot_text(text_, length_);
    }

private:
    bool valid_ = false;
    double value_ = 0.0;
    char text_[number_slot] = {};
    std::size_t length_ = 0;
};

// One data set: its name, then "time, value" for every row, then an empty line.
void write_data_set(PlotWriter& out, const ResultSink& table, std::int64_t rows, std::int64_t column,
                    const TimeTexts& times)
{
    out.text("DataSet: ");
    out.text(table.columns().names[static_cast<std::size_t>(column)].c_str());
    out.end_line();
    // The longest line, with room for the last slot copied whole.
    constexpr std::size_t line_room = 2 * number_slot + 3;
    RepeatedValueText value;
    for (std::int64_t r = 0; r < rows; ++r) {
        out.make_room(line_room);
        times.write(out, r);
        out.separator();
        if (column == 0) times.write(out, r);
        else value.write(out, table.value(r, column));
        out.unchecked_end_line();
    }
    out.end_line();
}

// While the temporary file exists, every signal whose default action ends
// the process removes it before the process ends as that signal would end
// it: a handler that only unlinks the name kept here, restores the default
// action and raises the signal again (for a fault such as SIGSEGV the
// signal comes again as the handler returns). Only signals left at their
// default action get the handler: an ignored signal stays ignored, and one
// the process handles itself (an embedding interpreter's SIGINT) keeps its
// handler, which does not end the process, so that the write goes on and
// completes. The signals are blocked whenever the file is made, renamed or
// removed, so the handler never sees a name that is not the program's own
// file. SIGKILL and SIGSTOP reach no handler.
constexpr int fatal_signals_named[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,    SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
                                       SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE,   SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU,
                                       SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,     SIGPWR,    SIGSYS};
// The signals a process cannot hold back, as they come from what it does
// itself (a fault, abort, a write beyond the file-size limit or to a pipe
// without reader).
constexpr int synchronous_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGXFSZ, SIGPIPE};
constexpr int most_fatal_signals = 96;
char temporary_name[PATH_MAX];
struct sigaction actions_before[most_fatal_signals];
bool removal_installed[most_fatal_signals];

// The named signals, then the real-time ones, whose default action also
// ends the process.
int fatal_signal_count()
{
    static const int count = [] {
        const int named = static_cast<int>(sizeof fatal_signals_named / sizeof fatal_signals_named[0]);
        return std::min(most_fatal_signals, named + (SIGRTMAX - SIGRTMIN + 1));
    }();
    return count;
}

int fatal_signal(int i)
{
    const int named = static_cast<int>(sizeof fatal_signals_named / sizeof fatal_signals_named[0]);
    return i < named ? fatal_signals_named[i] : SIGRTMIN + (i - named);
}

bool is_synchronous(int signal)
{
    for (int s : synchronous_signals)
        if (s == signal) return true;
    return false;
}

void remove_temporary_and_end(int signal)
{
    unlink(temporary_name);
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal, &default_action, nullptr);
    raise(signal);
}

// Blocks the fatal signals (all of them, or only those a process can hold
// back); the mask before.
sigset_t block_fatal_signals(bool only_asynchronous = false)
{
    sigset_t fatal, before;
    sigemptyset(&fatal);
    for (int i = 0; i < fatal_signal_count(); ++i)
        if (!only_asynchronous || !is_synchronous(fatal_signal(i))) sigaddset(&fatal, fatal_signal(i));
    sigprocmask(SIG_BLOCK, &fatal, &before);
    return before;
}

void install_removal_on_signals()
{
    struct sigaction removal;
    std::memset(&removal, 0, sizeof removal);
    removal.sa_handler = remove_temporary_and_end;
    sigemptyset(&removal.sa_mask);
    for (int i = 0; i < fatal_signal_count(); ++i) sigaddset(&removal.sa_mask, fatal_signal(i));
    for (int i = 0; i < fatal_signal_count(); ++i) {
        removal_installed[i] = false;
        if (sigaction(fatal_signal(i), nullptr, &actions_before[i]) != 0) continue;
        const bool by_default =
            !(actions_before[i].sa_flags & SA_SIGINFO) && actions_before[i].sa_handler == SIG_DFL;
        if (by_default) removal_installed[i] = sigaction(fatal_signal(i), &removal, nullptr) == 0;
    }
}

void restore_actions_on_signals()
{
    for (int i = 0; i < fatal_signal_count(); ++i)
        if (removal_installed[i]) sigaction(fatal_signal(i), &actions_before[i], nullptr);
}

// Errors of making a file that mean this folder takes no new file under
// that name, while an existing file in it may still be written.
bool folder_refuses_new_files(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG;
}

// The file the result is written to. A regular file (or a new one) is
// written as a temporary file in the same folder that replaces the target
// only once it is complete, so a failed write leaves the previous result as
// it was. Only where the folder takes no new file is an existing result
// written over in place, and only once the room for the whole new result is
// reserved. Anything else (a device, a pipe) is written directly.
class ResultTarget {
public:
    ResultTarget(const char* filename, int temporary_error_for_tests)
        : target_(filename), temporary_error_for_tests_(temporary_error_for_tests)
    {
    }

    // The stream to write to, or null with errno telling why; then
    // short_of_space() tells whether the previous result was kept because
    // the file system has no room for the temporary file.
    std::FILE* open()
    {
        std::error_code ignored;
        if (std::filesystem::is_symlink(target_, ignored)) {
            const std::filesystem::path resolved = std::filesystem::canonical(target_, ignored);
            if (!ignored) target_ = resolved;
        }
        const std::filesystem::file_status status = std::filesystem::status(target_, ignored);
        const bool exists = std::filesystem::exists(status);
        if (target_.empty() || (exists && !std::filesystem::is_regular_file(status)))
            return std::fopen(target_.c_str(), "w");
        if (exists) {
            // Only a file that may be written is replaced.
            std::FILE* check = std::fopen(target_.c_str(), "a");
            if (!check) return nullptr;
            std::fclose(check);
        }
        const int fd = make_temporary();
        if (fd < 0) {
            const int reason = errno;
            if (exists && (reason == ENOSPC || reason == EDQUOT)) short_of_space_ = true;
            if (exists && folder_refuses_new_files(reason)) {
                in_place_reason_ = reason;
                return open_in_place();
            }
            errno = reason;
            return nullptr;
        }
        // The new file gets the old one's group, where the user may give it
        // that group, then its permissions (after the group, whose change
        // may clear a set-group-ID bit); a new result those of a file
        // created the usual way.
        struct stat old;
        if (exists && ::stat(target_.c_str(), &old) == 0) {
            [[maybe_unused]] const int group_kept = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        }
        const mode_t mask = umask(0);
        umask(mask);
        const mode_t mode =
            exists ? static_cast<mode_t>(status.permissions()) : static_cast<mode_t>(0666 & ~mask);
        fchmod(fd, mode);
        std::FILE* file = fdopen(fd, "w");
        if (!file) {
            const int reason = errno;
            close(fd);
            discard();
            errno = reason;
        }
        return file;
    }

    bool short_of_space() const { return short_of_space_; }
    bool in_place() const { return in_place_; }
    // Why the folder took no temporary file, for a write in place.
    int in_place_reason() const { return in_place_reason_; }

    // Before a write in place: false (and the previous result untouched)
    // unless the file system has set aside room for all of the new bytes
    // and the process may write a file of that size.
    bool reserve(std::FILE* file, std::uint64_t bytes)
    {
        struct rlimit size_limit;
        if (getrlimit(RLIMIT_FSIZE, &size_limit) == 0 && size_limit.rlim_cur != RLIM_INFINITY &&
            bytes > size_limit.rlim_cur)
            return false;
        return fallocate(fileno(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0;
    }

    // After the last of `bytes` bytes: a result written in place loses what
    // is left of the longer previous one.
    bool cut(std::FILE* file, std::uint64_t bytes)
    {
        if (!in_place_) return true;
        return std::fflush(file) == 0 && ftruncate(fileno(file), static_cast<off_t>(bytes)) == 0;
    }

    // Puts the complete file in place; false (and the target untouched)
    // when that fails.
    bool replace() { return end_temporary(true); }

    // Removes an incomplete temporary file.
    void discard() { end_temporary(false); }

private:
    // Creates the temporary file beside the target with the signals armed
    // to remove it; a descriptor, or -1 with errno telling why.
    int make_temporary()
    {
        if (temporary_error_for_tests_ != 0) {
            errno = temporary_error_for_tests_;
            return -1;
        }
        const std::string name = target_.string() + ".XXXXXX";
        if (name.size() >= sizeof temporary_name) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const sigset_t mask = block_fatal_signals();
        std::memcpy(temporary_name, name.c_str(), name.size() + 1);
        install_removal_on_signals();
        const int fd = mkstemp(temporary_name);
        const int reason = errno;
        if (fd >= 0) {
            has_temporary_ = true;
        } else {
            restore_actions_on_signals();
            temporary_name[0] = '\0';
        }
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        errno = reason;
        return fd;
    }

    // The previous result opened for writing over it, not yet truncated.
    std::FILE* open_in_place()
    {
        const int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        std::FILE* file = fdopen(fd, "w");
        if (!file) {
            const int reason = errno;
            close(fd);
            errno = reason;
            return nullptr;
        }
        in_place_ = true;
        return file;
    }

    // Renames the temporary file over the target (when keep) or removes it,
    // then gives the signals back their actions; true when it was renamed.
    bool end_temporary(bool keep)
    {
        if (!has_temporary_) return keep;
        const sigset_t mask = block_fatal_signals();
        const bool renamed = keep && std::rename(temporary_name, target_.c_str()) == 0;
        if (!renamed) unlink(temporary_name);
        restore_actions_on_signals();
        temporary_name[0] = '\0';
        has_temporary_ = false;
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        return renamed;
    }

    std::filesystem::path target_;
    int temporary_error_for_tests_;
    bool has_temporary_ = false;
    bool in_place_ = false;
    int in_place_reason_ = 0;
    bool short_of_space_ = false;
};

// The whole plot file: the header, then one data set per stored variable.
void write_plot(PlotWriter& out, const ResultSink& table, std::int64_t rows, const TimeTexts& times)
{
    out.text("#Ptolemy Plot file, generated by Tessivar");
    out.end_line();
    out.text("#IntervalSize=");
    out.integer(table.rows());
    out.end_line();
    out.text("TitleText: Tessivar simulation plot");
    out.end_line();
    out.text("XLabel: t");
    out.end_line();
    out.end_line();
    for (std::int64_t column = 0; column < table.columns().width(); ++column)
        write_data_set(out, table, rows, column, times);
}

void report_failed_write(const char* filename)
{
    std::cerr << "Error, couldn't write to output file " << filename << std::endl;
}
}  // namespace

// ---------------------------------------------------------------------------
// The plot file

int PlotFileSink::close()
{
    const char* filename = path_.c_str();
    ResultTarget target(filename, temporary_error_for_tests);
    std::FILE* file = target.open();
    if (!file) {
        const int reason = errno;
        if (target.short_of_space()) {
            report_failed_write(filename);
            return -1;
        }
        std::cerr << "Error, couldn't create output file: [" << filename << "] because" << std::strerror(reason)
                  << "." << std::endl;
        return -1;
    }

    const std::int64_t stored = rows();
    const TimeTexts times(*this, stored);
    // A write in place is said before it starts. The signals a process can
    // hold back are held from the first byte to the last, and delivered
    // once the file is complete, so that the file is the old result or the
    // whole new one; what no process can hold (SIGKILL, a power cut) leaves
    // it incomplete.
    sigset_t mask_before;
    if (target.in_place()) {
        // Nothing of the previous result is overwritten before the room for
        // the new one is certain.
        auto count = std::make_unique<PlotWriter>(nullptr);
        write_plot(*count, *this, stored, times);
        count->flush();
        if (!target.reserve(file, count->bytes())) {
            std::fclose(file);
            report_failed_write(filename);
            return -1;
        }
        std::cerr << "Warning, the result file " << filename << " is written in place, as its folder takes no new "
                  << "file (" << std::strerror(target.in_place_reason()) << "); SIGKILL or a power cut during the "
                  << "write would leave it incomplete." << std::endl;
        mask_before = block_fatal_signals(true);
    }
    auto out = std::make_unique<PlotWriter>(file);
    write_plot(*out, *this, stored, times);

    const bool written = out->flush() && target.cut(file, out->bytes());
    const bool closed = std::fclose(file) == 0;
    if (target.in_place()) sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    if (!written || !closed || !target.replace()) {
        target.discard();
        report_failed_write(filename);
        return -1;
    }
    return 0;
}
