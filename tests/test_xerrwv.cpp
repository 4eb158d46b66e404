// XERRWV's printed layouts and the integrator's message catalogue, compared
// byte for byte with what they write on standard output.
#include <string>

#include "ddassl_routines.h"
#include "test_ddasrt_support.h"

namespace {

// Rows are brace-initialised by position, so the field order is part of every table entry. ni and
// nr say how many of i1, i2 and r1, r2 should be printed; the remaining values are still passed
// but must not show up in the output.
struct XerrwvCase {
    const char* name;
    const char* msg;
    long_int ni, i1, i2, nr;
    double r1, r2;
    const char* printed;
};

// GoogleTest finds this overload by argument-dependent lookup and labels a failing case by name
// instead of dumping the struct's bytes.
void PrintTo(const XerrwvCase& c, std::ostream* out) { *out << c.name; }

class Xerrwv : public testing::TestWithParam<XerrwvCase> {};

TEST_P(Xerrwv, PrintsTheMessageAndItsValues)
{
    const XerrwvCase& c = GetParam();
    // XERRWV receives the text length separately, so it is measured here to have the whole message
    // printed.
    long_int nmes = static_cast<long_int>(std::string(c.msg).size());
    long_int nerr = 99, level = 1;
    // GetParam returns a const reference; the copy provides modifiable fields whose addresses can
    // be passed.
    XerrwvCase values = c;
    EXPECT_EQ(printed_by([&] {
                  XERRWV(c.msg, &nmes, &nerr, &level, &values.ni, &values.i1, &values.i2, &values.nr, &values.r1,
                         &values.r2);
              }),
              c.printed);
}

// Integers are right-aligned in 10 columns, which 1234567890 fills exactly. Reals take 21 columns
// with a mantissa below one, so 1.5 becomes .15 with exponent +01. A three-digit exponent
// displaces the E: 1.5e-300 prints as .1500000000000-299. Two reals use the shorter "In above,"
// lead-in. The name field becomes the test's suffix, so it must be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Xerrwv,
    testing::Values(
        XerrwvCase{"text_only", "DASSL--  NEQ (=I1) .LE. 0", 0, 5, 6, 0, 1.0, 2.0, " DASSL--  NEQ (=I1) .LE. 0\n"},
        XerrwvCase{"one_integer", "M", 1, -33, 0, 0, 0.0, 0.0, " M\n      In above message,  I1 =       -33\n"},
        XerrwvCase{"two_integers", "M", 2, 1234567890, -1, 0, 0.0, 0.0,
                   " M\n      In above message,  I1 =1234567890   I2 =        -1\n"},
        XerrwvCase{"one_real", "M", 0, 0, 0, 1, 1.5, 0.0, " M\n      In above message,  R1 =   .1500000000000E+01\n"},
        XerrwvCase{"two_reals", "M", 0, 0, 0, 2, 0.0, 1.0,
                   " M\n      In above,  R1 =   .0000000000000E+00   R2 =   .1000000000000E+01\n"},
        XerrwvCase{"negative_real", "M", 0, 0, 0, 1, -0.25, 0.0,
                   " M\n      In above message,  R1 =  -.2500000000000E+00\n"},
        XerrwvCase{"three_digit_exponents", "M", 0, 0, 0, 2, 1.5e-300, -2.0e150,
                   " M\n      In above,  R1 =   .1500000000000-299   R2 =  -.2000000000000+151\n"},
        XerrwvCase{"integers_and_reals", "M", 1, 7, 0, 1, 3.0, 0.0,
                   " M\n      In above message,  I1 =         7\n      In above message,  R1 =   .3000000000000E+01\n"},
        XerrwvCase{"other_counts_print_no_values", "M", 3, 7, 8, -1, 3.0, 4.0, " M\n"}),
    [](const testing::TestParamInfo<XerrwvCase>& info) { return std::string(info.param.name); });

TEST(Xerrwv, PrintsOnlyTheGivenNumberOfCharacters)
{
    // A length of 7 stops right after "DASSL--"; the leading blank in the expected text is added
    // on top of that count. Zero for both value counts suppresses the values lines, leaving i and
    // r as mere placeholders.
    long_int nmes = 7, nerr = 1, level = 0, none = 0, i = 0;
    double r = 0.0;
    EXPECT_EQ(printed_by([&] { XERRWV("DASSL--  TRAILING", &nmes, &nerr, &level, &none, &i, &i, &none, &r, &r); }),
              " DASSL--\n");
}

struct CatalogueCase {
    long_int number;
    const char* printed;
};

// Passing only the number leaves the value counts at their defaults, so message 14 prints no
// values line although its text mentions R1 and R2. Message 32 covers two output lines, and an
// unknown number must print nothing at all.
TEST(MessageCatalogue, PrintsEachTextWholeWithoutTrailingBlanks)
{
    const CatalogueCase cases[] = {
        {1, " DASSL--  SOME ELEMENT OF INFO VECTOR IS NOT ZERO OR ONE\n"},
        {14, " DASSL-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION\n"},
        {32, " DASSL--  ONE OR MORE COMPONENTS OF G HAS A ROOT\n          TOO NEAR TO THE INITIAL POINT\n"},
        {203, " DASSL--  ACTION WAS TAKEN. RUN TERMINATED\n"},
        {641, " DASSL--  ERROR TEST FAILED REPEATEDLY OR WITH ABS(H)=HMIN\n"},
        {686, " DASSL--  INITIAL YPRIME COULD NOT BE COMPUTED\n"},
        {16, ""},  // no such message
    };
    // The streamed number identifies which entry failed, since all of them share one assertion.
    for (const CatalogueCase& c : cases)
        EXPECT_EQ(printed_by([&] { print_integrator_message(c.number); }), c.printed) << c.number;
}

TEST(MessageCatalogue, AttachesTheValuesLine)
{
    // Arguments after the message number follow XERRWV's order: integer count, two integers, real
    // count, two reals.
    EXPECT_EQ(printed_by([] { print_integrator_message(11, 0, 0, 0, 2, 0.0, 1.0); }),
              " DASSL--  TOUT (=R1) BEHIND T (=R2)\n"
              "      In above,  R1 =   .0000000000000E+00   R2 =   .1000000000000E+01\n");
    // Trailing arguments can be omitted when only an integer is reported.
    EXPECT_EQ(printed_by([] { print_integrator_message(202, 1, -33); }),
              " DASSL--  VALUE (=I1) OF IDID AND NO APPROPRIATE\n"
              "      In above message,  I1 =       -33\n");
}

}  // namespace
