// Where a run's stored rows go. Both loops hand every row to one ResultSink:
// the time first, then the stored states, derivatives and algebraics. The
// sink keeps the rows in a table that is sized from the planned rows and
// grows geometrically, so that no row is lost; what it does with them at the
// end is its own: PlotFileSink writes the Ptolemy plot file, ColumnSink keeps
// them in memory as columns of doubles.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "long_int.h"
#include "model_interface.h"

// The columns a run stores: their names, and which element of the record's
// vectors each takes.
struct ResultColumns {
    // Per vector, the indices stored, in index order.
    std::vector<long_int> states, derivatives, algebraics;
    // "time", then the names of the stored variables in the same order.
    std::vector<std::string> names;

    std::int64_t width() const
    {
        return 1 + static_cast<std::int64_t>(states.size() + derivatives.size() + algebraics.size());
    }
};

class ResultSink {
public:
    virtual ~ResultSink();

    // Makes room for the run's columns and planned rows (negative: the
    // automatic output, which plans -rows), dropping any rows of an earlier
    // run. values_per_row is what the message about a table that cannot be
    // had names. 0, or -1 after that message on standard error.
    int open(const ResultColumns& columns, std::int64_t planned_rows, std::int64_t values_per_row);
    // Stores the record's present values as a row. False when the table is
    // full and cannot grow ("Too many points" is printed).
    bool add(const sim_DATA* record);
    // Stores a row of the open columns' values, time first: a run's rows
    // copied from another table (as add, false when it cannot grow).
    bool add_row(const double* values);
    // After the last row: 0, or -1 after the sink's message.
    virtual int close() = 0;

    const ResultColumns& columns() const { return columns_; }
    // Rows stored, and the rows the table holds now.
    long_int rows() const { return rows_; }
    std::int64_t capacity() const { return capacity_; }
    // Row r's value in column c (0 is the time).
    double value(std::int64_t r, std::int64_t c) const { return table_[r * width_ + c]; }
    const double* table() const { return table_; }

    // Test hook: when not negative, the table cannot grow, and refuses a
    // row once it holds this many rows (or is full), as if memory ran out.
    std::int64_t rows_before_growth_fails_for_tests = -1;

protected:
    ResultSink() = default;
    // What a sink drops of an earlier run when it is opened again.
    virtual void forget_earlier_run() {}

private:
    bool resize(std::int64_t rows);
    bool grow();
    // Whether the table has room for one more row, grown if need be.
    bool has_room();

    ResultColumns columns_;
    double* table_ = nullptr;
    std::int64_t width_ = 1;
    std::int64_t capacity_ = 0;
    long_int rows_ = 0;
};

// Writes the rows as a Ptolemy plot file at close: through a temporary file
// beside it that replaces the previous result only when complete.
class PlotFileSink : public ResultSink {
public:
    explicit PlotFileSink(std::string path) : path_(std::move(path)) {}
    int close() override;

    const std::string& path() const { return path_; }
    // Test hook: when not zero, making the temporary file fails with it.
    int temporary_error_for_tests = 0;

private:
    std::string path_;
};

// Keeps the rows as columns of doubles, one per column of the result.
class ColumnSink : public ResultSink {
public:
    int close() override;

    // After close: each column's values, in the order of columns().names;
    // empty from the next open on.
    const std::vector<std::vector<double>>& values() const { return values_; }

private:
    void forget_earlier_run() override { values_.clear(); }

    std::vector<std::vector<double>> values_;
};
