// The signed 32-bit integer that counts, indices, codes and event ids use
// throughout the program, the numerical routines' integer arguments included.
#pragma once
#include <cstdint>

using long_int = std::int32_t;
