// The scratch pool of the model functions: seven static buffers, one per
// element kind, each used as a stack. A model function takes the cursors on
// entry and puts them back on exit, which releases everything it took. The
// pool never touches the heap; misuse ends the process through an assertion
// failure naming the condition that failed. The checks are always on and are
// computed in 64 bits, so a huge count cannot overflow the cursor arithmetic.
#include "memory_pool.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

memory_state current_state = {0, 0, 0, 0, 0, 0, 0};

namespace {
double real_buffer[NR_REAL_ELEMENTS];
std::int32_t integer_buffer[NR_INTEGER_ELEMENTS];
char* string_buffer[NR_STRING_ELEMENTS];
double boolean_buffer[NR_BOOLEAN_ELEMENTS];
std::uint32_t size_buffer[NR_SIZE_ELEMENTS];
std::int32_t index_buffer[NR_SIZE_ELEMENTS];
char char_buffer[NR_CHAR_ELEMENTS];

// An assertion failure with the given condition text, independent of NDEBUG.
[[noreturn]] void fail(const char* condition, unsigned int line, const char* function)
{
#if defined(__GLIBC__)
    __assert_fail(condition, __FILE__, line, function);
#else
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", __FILE__, line, function, condition);
    std::abort();
#endif
}

// The failure names the pool function the model called.
#define POOL_CHECK(ok, condition)                        \
    do {                                                 \
        if (!(ok)) fail(condition, __LINE__, function);  \
    } while (0)

// Takes n elements of a buffer of the given capacity at cursor.
template <typename T>
T* take(T* buffer, std::int32_t& cursor, int n, int capacity, const char* bound_text, const char* function)
{
    POOL_CHECK(n >= 0, "n>=0");
    POOL_CHECK(static_cast<std::int64_t>(cursor) + n < capacity, bound_text);
    T* first = buffer + cursor;
    cursor += n;
    return first;
}

void give_back(std::int32_t& cursor, int n, const char* bound_text, const char* function)
{
    POOL_CHECK(n >= 0, "n>=0");
    POOL_CHECK(static_cast<std::int64_t>(cursor) - n >= 0, bound_text);
    cursor -= n;
}

void print_cursors(const char* header, const memory_state& s)
{
    std::printf("%s\n", header);
    std::printf("real index: %d\n", static_cast<int>(s.real_buffer_ptr));
    std::printf("integer index: %d\n", static_cast<int>(s.integer_buffer_ptr));
    std::printf("string index: %d\n", static_cast<int>(s.string_buffer_ptr));
    std::printf("boolean: %d\n", static_cast<int>(s.boolean_buffer_ptr));
    std::printf("char: %d\n", static_cast<int>(s.char_buffer_ptr));
}
}  // namespace

void clear_current_state() { current_state = memory_state{0, 0, 0, 0, 0, 0, 0}; }

double* real_alloc(int n)
{
    return take(real_buffer, current_state.real_buffer_ptr, n, NR_REAL_ELEMENTS,
                "current_state.real_buffer_ptr +n < NR_REAL_ELEMENTS", __func__);
}

std::int32_t* integer_alloc(int n)
{
    return take(integer_buffer, current_state.integer_buffer_ptr, n, NR_INTEGER_ELEMENTS,
                "current_state.integer_buffer_ptr +n < NR_INTEGER_ELEMENTS", __func__);
}

char** string_alloc(int n)
{
    return take(string_buffer, current_state.string_buffer_ptr, n, NR_STRING_ELEMENTS,
                "current_state.string_buffer_ptr +n < NR_STRING_ELEMENTS", __func__);
}

double* boolean_alloc(int n)
{
    return take(boolean_buffer, current_state.boolean_buffer_ptr, n, NR_BOOLEAN_ELEMENTS,
                "current_state.boolean_buffer_ptr +n < NR_BOOLEAN_ELEMENTS", __func__);
}

std::uint32_t* size_alloc(int n)
{
    return take(size_buffer, current_state.size_buffer_ptr, n, NR_SIZE_ELEMENTS,
                "n + current_state.size_buffer_ptr < NR_SIZE_ELEMENTS", __func__);
}

std::int32_t* index_alloc(int n)
{
    return take(index_buffer, current_state.index_buffer_ptr, n, NR_SIZE_ELEMENTS,
                "n + current_state.index_buffer_ptr < NR_SIZE_ELEMENTS", __func__);
}

char* char_alloc(int n)
{
    return take(char_buffer, current_state.char_buffer_ptr, n, NR_CHAR_ELEMENTS,
                "n + current_state.char_buffer_ptr < NR_CHAR_ELEMENTS", __func__);
}

void real_free(int n)
{
    give_back(current_state.real_buffer_ptr, n, "current_state.real_buffer_ptr-n>=0", __func__);
}

void integer_free(int n)
{
    give_back(current_state.integer_buffer_ptr, n, "current_state.integer_buffer_ptr-n>=0", __func__);
}

void string_free(int n)
{
    give_back(current_state.string_buffer_ptr, n, "current_state.string_buffer_ptr-n>=0", __func__);
}

void boolean_free(int n)
{
    give_back(current_state.boolean_buffer_ptr, n, "current_state.boolean_buffer_ptr-n>=0", __func__);
}

void size_free(int n)
{
    give_back(current_state.size_buffer_ptr, n, "current_state.size_buffer_ptr-n>=0", __func__);
}

void index_free(int n)
{
    give_back(current_state.index_buffer_ptr, n, "current_state.index_buffer_ptr-n>=0", __func__);
}

void char_free(int n)
{
    give_back(current_state.char_buffer_ptr, n, "current_state.char_buffer_ptr-n>=0", __func__);
}

void print_current_state() { print_cursors("=== Current state ===", current_state); }

void print_state(memory_state s) { print_cursors("=== State ===", s); }
