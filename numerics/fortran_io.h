// Formatted output in the layouts of the numerical routines' reports.
//
// A FortranWrite is one formatted WRITE statement to standard output: it is
// opened with a Fortran format text, takes its list items one by one and ends
// the record when it goes out of scope. The libf2c runtime behind it writes
// to C stdout, so its lines interleave with printf and std::cout output.
// sign() and power() are the libf2c intrinsics for SIGN and real powers.
#pragma once
#include "long_int.h"

class FortranWrite {
public:
    explicit FortranWrite(const char* format);
    ~FortranWrite();
    FortranWrite(const FortranWrite&) = delete;
    FortranWrite& operator=(const FortranWrite&) = delete;

    FortranWrite& integer(long_int value);
    FortranWrite& real(double value);
    // Elements first .. first + count - 1 of a 1-based array, in order.
    FortranWrite& reals(const double* values, long_int count);
    FortranWrite& text(const char* value);
    FortranWrite& text(const char* value, long_int length);
};

// Fortran SIGN: |a| with the sign of b, where -0.0 counts as positive.
double fortran_sign(double a, double b);
// Whether SIGN(1.0, b) is -1.0, without the call: b is below zero or NaN
// (-0.0 counts as positive, as in SIGN).
inline bool fortran_sign_is_negative(double b) { return !(b >= 0.0); }
// Fortran a**b for reals.
double fortran_power(double a, double b);
// Fortran a**(1.0/m) for a count m >= 1, where 1/m is `reciprocal`. For
// m = 1 and a not NaN the result is a itself, without the call: the
// library's pow(a, 1.0) is exact there (zeros, infinities, subnormals and
// negatives included). A NaN still goes to the library, which does not keep
// its sign.
inline double fortran_power_of_reciprocal(double a, long_int m, double reciprocal)
{
    return m == 1 && a == a ? a : fortran_power(a, reciprocal);
}

// Where r = a**(-1/(k + 1)) lies against 2 and 1, told from a alone, without
// the call, for 1 <= k <= 5 with the exponent -1.0/(k + 1) as a double. r is
// 2 at a = 2^-(k + 1) and 1 at a = 1, and falls as a grows; a that keeps a
// relative distance of 1e-9 from both ends moves r from them by at least
// 1e-10 relative, far beyond the library's rounding of the power (below one
// unit in the last place). Near the ends, for other k and for a NaN the side
// is undecided and the power must be computed.
enum class PowerSide { above_two, between_one_and_two, undecided };
namespace power_side {
constexpr double margin = 1.0e-9;
// The ends a = 2^-(k + 1), exact, moved by the margin, for k = 1 .. 5.
struct Ends {
    double below_two_end[6], above_two_end[6];
};
constexpr Ends make_ends()
{
    Ends e{};
    double two_end = 0.5;
    for (int k = 1; k <= 5; ++k) {
        two_end *= 0.5;
        e.below_two_end[k] = two_end * (1.0 - margin);
        e.above_two_end[k] = two_end * (1.0 + margin);
    }
    return e;
}
inline constexpr Ends ends = make_ends();
}  // namespace power_side
inline PowerSide reciprocal_power_side(double a, long_int k)
{
    using namespace power_side;
    if (k < 1 || k > 5) return PowerSide::undecided;
    if (a > 0.0 && a < ends.below_two_end[k]) return PowerSide::above_two;
    if (a > ends.above_two_end[k] && a < 1.0 - margin) return PowerSide::between_one_and_two;
    return PowerSide::undecided;
}
