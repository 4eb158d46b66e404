// The scratch pool: stack discipline per kind, the exact bounds (at most
// capacity - 1 elements in use), the assertion texts of every misuse, and
// the bracket that releases everything taken inside it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "memory_pool.h"

namespace {

// One element kind of the pool as the tests see it.
struct Kind {
    const char* name;
    std::function<const void*(int)> alloc;
    std::function<void(int)> release;
    // Pointer to the cursor member of this kind. It is applied to the global current_state as well
    // as to saved copies, so one loop can check every kind.
    std::int32_t memory_state::*cursor;
    // Bytes per element, used to turn an element count into an address distance; boolean elements
    // take 8 bytes, size and index elements 4.
    std::size_t element_size;
    int capacity;
    // Text of the asserted condition, compared character for character. The size, index and char
    // rows put n first, so a reordered operand or an added space in the pool's assertion makes the
    // death tests fail.
    const char* alloc_bound;
    const char* free_bound;
};

// The lambdas erase the element type of the returned pointer so that all kinds share one
// signature. A row added here is picked up by every loop below.
const Kind kinds[] = {
    {"real", [](int n) { return static_cast<const void*>(real_alloc(n)); }, real_free,
     &memory_state::real_buffer_ptr, sizeof(double), NR_REAL_ELEMENTS,
     "current_state.real_buffer_ptr +n < NR_REAL_ELEMENTS", "current_state.real_buffer_ptr-n>=0"},
    {"integer", [](int n) { return static_cast<const void*>(integer_alloc(n)); }, integer_free,
     &memory_state::integer_buffer_ptr, sizeof(std::int32_t), NR_INTEGER_ELEMENTS,
     "current_state.integer_buffer_ptr +n < NR_INTEGER_ELEMENTS", "current_state.integer_buffer_ptr-n>=0"},
    {"string", [](int n) { return static_cast<const void*>(string_alloc(n)); }, string_free,
     &memory_state::string_buffer_ptr, sizeof(char*), NR_STRING_ELEMENTS,
     "current_state.string_buffer_ptr +n < NR_STRING_ELEMENTS", "current_state.string_buffer_ptr-n>=0"},
    {"boolean", [](int n) { return static_cast<const void*>(boolean_alloc(n)); }, boolean_free,
     &memory_state::boolean_buffer_ptr, 8, NR_BOOLEAN_ELEMENTS,
     "current_state.boolean_buffer_ptr +n < NR_BOOLEAN_ELEMENTS", "current_state.boolean_buffer_ptr-n>=0"},
    {"size", [](int n) { return static_cast<const void*>(size_alloc(n)); }, size_free,
     &memory_state::size_buffer_ptr, 4, NR_SIZE_ELEMENTS,
     "n + current_state.size_buffer_ptr < NR_SIZE_ELEMENTS", "current_state.size_buffer_ptr-n>=0"},
    {"index", [](int n) { return static_cast<const void*>(index_alloc(n)); }, index_free,
     &memory_state::index_buffer_ptr, 4, NR_SIZE_ELEMENTS,
     "n + current_state.index_buffer_ptr < NR_SIZE_ELEMENTS", "current_state.index_buffer_ptr-n>=0"},
    {"char", [](int n) { return static_cast<const void*>(char_alloc(n)); }, char_free,
     &memory_state::char_buffer_ptr, 1, NR_CHAR_ELEMENTS,
     "n + current_state.char_buffer_ptr < NR_CHAR_ELEMENTS", "current_state.char_buffer_ptr-n>=0"},
};

// The assertion message names the condition; match it literally.
std::string literally(const std::string& text)
{
    std::string pattern;
    for (char c : text) {
        // EXPECT_DEATH takes a regular expression, so special characters need a backslash: "ptr
        // +n" becomes "ptr \+n", while "n>=0" passes unchanged.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    // This is glibc's assert wording. The pattern is searched for anywhere in stderr, so the file
    // and line printed before it do not matter.
    return "Assertion `" + pattern + "' failed";
}

// Arithmetic on void pointers is not standard C++, hence the detour through char; three doubles
// give 24.
std::ptrdiff_t bytes_between(const void* from, const void* to)
{
    return reinterpret_cast<const char*>(to) - reinterpret_cast<const char*>(from);
}

// The cursors are global, so they are cleared on both sides of a test: counts start at 0 and
// nothing stays taken for the next one.
class Pool : public ::testing::Test {
protected:
    void SetUp() override { clear_current_state(); }
    void TearDown() override { clear_current_state(); }
};

using PoolDeathTest = Pool;

TEST_F(Pool, EachKindIsAStackOfAdjacentElements)
{
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const void* first = k.alloc(3);
        EXPECT_EQ(current_state.*k.cursor, 3);
        // A request for 0 elements returns the next free address without moving the cursor, which
        // makes it a probe for the top of the stack.
        const void* second = k.alloc(0);
        EXPECT_EQ(bytes_between(first, second), static_cast<std::ptrdiff_t>(3 * k.element_size));
        EXPECT_EQ(current_state.*k.cursor, 3);
        const void* third = k.alloc(2);
        EXPECT_EQ(third, second);
        k.release(2);
        EXPECT_EQ(current_state.*k.cursor, 3);
        EXPECT_EQ(k.alloc(1), second);  // the released elements are handed out again
        // Releases are counted in elements, not in blocks: the 3 from the first call and the 1
        // just taken go back together.
        k.release(4);
        EXPECT_EQ(current_state.*k.cursor, 0);
        EXPECT_EQ(k.alloc(0), first);
    }
}

TEST_F(Pool, KindsKeepSeparateCursors)
{
    real_alloc(4);
    char_alloc(7);
    index_alloc(2);
    const memory_state s = get_memory_state();
    EXPECT_EQ(s.real_buffer_ptr, 4);
    EXPECT_EQ(s.integer_buffer_ptr, 0);
    EXPECT_EQ(s.string_buffer_ptr, 0);
    EXPECT_EQ(s.boolean_buffer_ptr, 0);
    // Size and index have the same capacity constant, yet taking 2 index elements must leave the
    // size cursor at 0.
    EXPECT_EQ(s.size_buffer_ptr, 0);
    EXPECT_EQ(s.index_buffer_ptr, 2);
    EXPECT_EQ(s.char_buffer_ptr, 7);
}

TEST_F(Pool, OneElementLessThanTheCapacityFitsFromEmpty)
{
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const void* first = k.alloc(k.capacity - 1);
        EXPECT_EQ(current_state.*k.cursor, k.capacity - 1);
        k.release(k.capacity - 1);
        EXPECT_EQ(k.alloc(0), first);
    }
}

TEST_F(PoolDeathTest, AllocationsThatReachTheCapacityFail)
{
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // The statement runs in a child process, so its allocations never reach this process and
        // each death check starts from an empty pool.
        EXPECT_DEATH(k.alloc(k.capacity), literally(k.alloc_bound));
        // The bound is strict: capacity - 1 is accepted, then one more makes the sum equal to
        // capacity and fails.
        EXPECT_DEATH(
            {
                k.alloc(k.capacity - 1);
                k.alloc(1);
            },
            literally(k.alloc_bound));
        // Without care, cursor + n would wrap around to a negative sum here.
        EXPECT_DEATH(
            {
                k.alloc(5);
                k.alloc(INT_MAX);
            },
            literally(k.alloc_bound));
    }
}

TEST_F(PoolDeathTest, NegativeCountsFail)
{
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        // The bounds alone would let -1 through, since 0 + -1 is below the capacity and 0 - -1 is
        // not negative; the count needs its own check.
        EXPECT_DEATH(k.alloc(-1), literally("n>=0"));
        EXPECT_DEATH(k.release(-1), literally("n>=0"));
        EXPECT_DEATH(k.alloc(INT_MIN), literally("n>=0"));
    }
}

TEST_F(PoolDeathTest, ReleasingMoreThanIsInUseFails)
{
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        EXPECT_DEATH(k.release(1), literally(k.free_bound));
        EXPECT_DEATH(
            {
                k.alloc(3);
                k.release(4);
            },
            literally(k.free_bound));
        // 3 - INT_MAX is still representable, so the difference is plainly negative and the
        // ordinary bound catches it.
        EXPECT_DEATH(
            {
                k.alloc(3);
                k.release(INT_MAX);
            },
            literally(k.free_bound));
    }
}

TEST_F(Pool, RestoringTheStateReleasesEverythingTakenSince)
{
    real_alloc(2);
    const memory_state outer = get_memory_state();
    char_alloc(5);
    real_alloc(3);
    {
        // The inner snapshot holds 5 reals and 5 chars. Restoring it drops only the size and
        // string elements, so the real cursor stays at 5.
        const memory_state inner = get_memory_state();
        size_alloc(4);
        string_alloc(1);
        restore_memory_state(inner);
        EXPECT_EQ(current_state.size_buffer_ptr, 0);
        EXPECT_EQ(current_state.real_buffer_ptr, 5);
    }
    // Going back to the outer snapshot also drops the 5 chars and the 3 later reals, leaving 2.
    restore_memory_state(outer);
    const memory_state now = get_memory_state();
    for (const Kind& k : kinds) EXPECT_EQ(now.*k.cursor, outer.*k.cursor) << k.name;
    EXPECT_EQ(now.real_buffer_ptr, 2);
}

TEST_F(Pool, ClearingResetsAllSevenCursors)
{
    for (const Kind& k : kinds) k.alloc(9);
    clear_current_state();
    for (const Kind& k : kinds) EXPECT_EQ(current_state.*k.cursor, 0) << k.name;
}

TEST_F(Pool, PrintingShowsFiveCursorsWithoutSizeAndIndex)
{
    // Every cursor has a different value, so a swapped line would show; 55 and 66 belong to size
    // and index and must not appear.
    const memory_state s = {1, 2, 3, 4, 55, 66, 7};
    ::testing::internal::CaptureStdout();
    print_state(s);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "=== State ===\nreal index: 1\ninteger index: 2\nstring index: 3\nboolean: 4\nchar: 7\n");

    real_alloc(10);
    boolean_alloc(20);
    // Moves a cursor that the expected text leaves out, while the untouched integer and string
    // cursors are still printed as 0.
    size_alloc(30);
    char_alloc(40);
    ::testing::internal::CaptureStdout();
    print_current_state();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "=== Current state ===\nreal index: 10\ninteger index: 0\nstring index: 0\nboolean: 20\nchar: 40\n");
}

}  // namespace
