// Stack-like scratch buffers for the model functions' temporaries: seven
// static buffers, one per element kind, released in one step by restoring the
// cursors taken on entry.
#pragma once
#include <cstdint>

constexpr int NR_REAL_ELEMENTS = 10000;
constexpr int NR_INTEGER_ELEMENTS = 10000;
constexpr int NR_STRING_ELEMENTS = 10000;
constexpr int NR_BOOLEAN_ELEMENTS = 10000;
constexpr int NR_SIZE_ELEMENTS = 10000;
constexpr int NR_CHAR_ELEMENTS = 10000;

struct memory_state {
    std::int32_t real_buffer_ptr;
    std::int32_t integer_buffer_ptr;
    std::int32_t string_buffer_ptr;
    std::int32_t boolean_buffer_ptr;
    std::int32_t size_buffer_ptr;
    std::int32_t index_buffer_ptr;
    std::int32_t char_buffer_ptr;
};

extern memory_state current_state;

// The bracket of every model function, taken on each residual and root
// evaluation: defined here so that the copy is inlined where it is used.
inline memory_state get_memory_state() { return current_state; }
inline void restore_memory_state(memory_state s) { current_state = s; }
void clear_current_state();

double* real_alloc(int n);
std::int32_t* integer_alloc(int n);
char** string_alloc(int n);
double* boolean_alloc(int n);
std::uint32_t* size_alloc(int n);
std::int32_t* index_alloc(int n);
char* char_alloc(int n);

void real_free(int n);
void integer_free(int n);
void string_free(int n);
void boolean_free(int n);
void size_free(int n);
void index_free(int n);
void char_free(int n);

void print_current_state();
void print_state(memory_state s);
