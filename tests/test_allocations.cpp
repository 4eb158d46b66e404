// A run allocates only while it sets up and ends: the number of heap
// allocations does not grow with the span, so no output row, no event and no
// integrator call (residual and root functions included) allocates, in the
// DAE loop and in the Euler loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "result_sink.h"
#include "solver_dasrt.h"
#include "solver_euler.h"

namespace {
long allocations = 0;

void* counted(std::size_t size) noexcept
{
    ++allocations;
    return std::malloc(size ? size : 1);
}
}  // namespace

// Every form of the global allocation functions, so that all of them count
// and every release matches its allocation.
void* operator new(std::size_t size)
{
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using fixture::ModelRecord;
using RunAllocations = ModelRecord;

TEST_F(RunAllocations, DoNotGrowWithTheSpan)
{
    deinitializeEventData();  // the loop owns the event data
    const std::string result =
        (std::filesystem::temp_directory_path() / ("quenmar_alloc_" + std::to_string(getpid()) + ".plt")).string();
    long_int rows = 0;

    // Parameters with events all along: pulse instants and edges every 0.5
    // and 0.25, trapezoid instants every 3, for ever.
    const auto allocations_of_run = [&](double stop) {
        data->parameters[fixture::TRAP_NPERIOD] = -1;
        const RunRequest settings = loop_settings(stop, 0.01, 1e-10);
        data->time = 0;
        data->states[0] = 0;
        data->lastEmitTime = 0;
        data->emitRequested = 0;
        PlotFileSink sink(result);
        const long before = allocations;
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_on_record(settings, data, sink), 0);
        rows = sink.rows();
        testing::internal::GetCapturedStdout();
        return allocations - before;
    };
    const long short_run = allocations_of_run(0.5);
    const long long_run = allocations_of_run(20);
    EXPECT_EQ(long_run, short_run);
    EXPECT_GT(rows, 2000);
    std::filesystem::remove(result);
}

TEST_F(RunAllocations, EulerStepsDoNotAllocate)
{
    deinitializeEventData();
    const std::string result =
        (std::filesystem::temp_directory_path() / ("quenmar_alloc_euler_" + std::to_string(getpid()) + ".plt")).string();
    long_int rows = 0;
    const auto allocations_of_run = [&](double stop) {
        RunRequest settings = loop_settings(stop, 0.001, 1e-10);
        settings.method = "euler";
        PlotFileSink sink(result);
        const long before = allocations;
        EXPECT_EQ(run_on_record(settings, data, sink), 0);
        rows = sink.rows();
        return allocations - before;
    };
    const long short_run = allocations_of_run(0.1);
    const long long_run = allocations_of_run(50);
    EXPECT_EQ(long_run, short_run);
    EXPECT_GT(rows, 49000);
    std::filesystem::remove(result);
}
