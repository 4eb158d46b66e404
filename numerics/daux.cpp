// The integrator's diagnostics: XERRWV prints one message with up to two
// integer and two real values on standard output through the Fortran
// formatted-output adapter, and the catalogue below holds the driver's
// message texts and levels by number.
#include <cstring>

#include "ddassl_routines.h"
#include "fortran_io.h"

// XERRWV: the message line, then at most one line of integer values and one
// line of real values. LEVEL and NERR do not change what is printed.
int XERRWV(const char* msg, long_int* nmes, long_int* /*nerr*/, long_int* /*level*/, long_int* ni, long_int* i1,
           long_int* i2, long_int* nr, double* r1, double* r2)
{
    // The length comes from NMES, so MSG needs no terminating null here; NMES must not exceed the
    // characters that MSG really holds. The 1X leaves one blank before the text.
    FortranWrite("(1X,A)").text(msg, *nmes);
    // NI and NR choose the value lines independently, integers first. A count other than 1 or 2
    // prints no line, and I1, I2, R1 and R2 are read only when their count covers them. A length
    // clamped to 2147483647 just fills the ten columns of I10.
    if (*ni == 1) FortranWrite("(6X,'In above message,  I1 =',I10)").integer(*i1);
    if (*ni == 2) FortranWrite("(6X,'In above message,  I1 =',I10,3X,'I2 =',I10)").integer(*i1).integer(*i2);
    if (*nr == 1) FortranWrite("(6X,'In above message,  R1 =',D21.13)").real(*r1);
    if (*nr == 2) FortranWrite("(6X,'In above,  R1 =',D21.13,3X,'R2 =',D21.13)").real(*r1).real(*r2);
    return 0;
}

namespace {
// One printed line. A longer message is split over consecutive numbers, each printed by its own
// call (610 with T as R1, then 611 without values), or over entries that share a number, as 32
// does.
struct CatalogueEntry {
    long_int number;
    // Handed on to XERRWV, which prints the same for either level; level 1 does not stop the
    // program.
    long_int level;
    // Null-terminated, since its length is measured with strlen. Marks such as (=I1) and (=R2) fix
    // the order in which a caller passes the values: message 4 needs LENRW as I1 and LRW as I2.
    const char* text;
};

// In print order; a number with two entries prints both lines.
constexpr CatalogueEntry catalogue[] = {
    {1, 0, "DASSL--  SOME ELEMENT OF INFO VECTOR IS NOT ZERO OR ONE"},
    {2, 0, "DASSL--  NEQ (=I1) .LE. 0"},
    {3, 0, "DASSL--  MAXORD (=I1) NOT IN RANGE"},
    {4, 0, "DASSL--  RWORK LENGTH NEEDED, LENRW (=I1), EXCEEDS LRW (=I2)"},
    {5, 0, "DASSL--  IWORK LENGTH NEEDED, LENIW (=I1), EXCEEDS LIW (=I2)"},
    {6, 0, "DASSL--  SOME ELEMENT OF RTOL IS .LT. 0"},
    {7, 0, "DASSL--  SOME ELEMENT OF ATOL IS .LT. 0"},
    {8, 0, "DASSL--  ALL ELEMENTS OF RTOL AND ATOL ARE ZERO"},
    {9, 0, "DASSL--  INFO(4) = 1 AND TSTOP (=R1) BEHIND TOUT (=R2)"},
    {10, 0, "DASSL--  HMAX (=R1) .LT. 0.0"},
    {11, 0, "DASSL--  TOUT (=R1) BEHIND T (=R2)"},
    {12, 0, "DASSL--  INFO(8)=1 AND H0=0.0"},
    {13, 0, "DASSL--  SOME ELEMENT OF WT IS .LE. 0.0"},
    {14, 0, "DASSL-- TOUT (=R1) TOO CLOSE TO T (=R2) TO START INTEGRATION"},
    {15, 0, "DASSL--  INFO(4)=1 AND TSTOP (=R1) BEHIND T (=R2)"},
    {17, 0, "DASSL--  ML (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ"},
    {18, 0, "DASSL--  MU (=I1) ILLEGAL. EITHER .LT. 0 OR .GT. NEQ"},
    {19, 0, "DASSL--  TOUT (=R1) IS EQUAL TO T (=R2)"},
    {30, 1, "DASSL--  NG (=I1) .LT. 0"},
    {32, 1, "DASSL--  ONE OR MORE COMPONENTS OF G HAS A ROOT"},
    {32, 1, "         TOO NEAR TO THE INITIAL POINT"},
    {201, 0, "DASSL--  THE LAST STEP TERMINATED WITH A NEGATIVE"},
    {202, 0, "DASSL--  VALUE (=I1) OF IDID AND NO APPROPRIATE"},
    {203, 1, "DASSL--  ACTION WAS TAKEN. RUN TERMINATED"},
    {610, 0, "DASSL--  AT CURRENT T (=R1)  500 STEPS"},
    {611, 0, "DASSL--  TAKEN ON THIS CALL BEFORE REACHING TOUT"},
    {620, 0, "DASSL--  AT T (=R1) TOO MUCH ACCURACY REQUESTED"},
    {621, 0, "DASSL--  FOR PRECISION OF MACHINE. RTOL AND ATOL"},
    {622, 0, "DASSL--  WERE INCREASED TO APPROPRIATE VALUES"},
    {630, 0, "DASSL--  AT T (=R1) SOME ELEMENT OF WT"},
    {631, 0, "DASSL--  HAS BECOME .LE. 0.0"},
    {640, 0, "DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE"},
    {641, 0, "DASSL--  ERROR TEST FAILED REPEATEDLY OR WITH ABS(H)=HMIN"},
    {650, 0, "DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE"},
    {651, 0, "DASSL--  CORRECTOR FAILED TO CONVERGE REPEATEDLY"},
    {652, 0, "DASSL--  OR WITH ABS(H)=HMIN"},
    {660, 0, "DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE"},
    {661, 0, "DASSL--  ITERATION MATRIX IS SINGULAR"},
    {670, 0, "DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE"},
    {671, 0, "DASSL--  CORRECTOR COULD NOT CONVERGE.  ALSO, THE"},
    {672, 0, "DASSL--  ERROR TEST FAILED REPEATEDLY."},
    {675, 0, "DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE"},
    {676, 0, "DASSL--  CORRECTOR COULD NOT CONVERGE BECAUSE"},
    {677, 0, "DASSL--  IRES WAS EQUAL TO MINUS ONE"},
    {680, 0, "DASSL--  AT T (=R1) AND STEPSIZE H (=R2)"},
    {681, 0, "DASSL--  IRES WAS EQUAL TO MINUS TWO"},
    {685, 0, "DASSL--  AT T (=R1) AND STEPSIZE H (=R2) THE"},
    {686, 0, "DASSL--  INITIAL YPRIME COULD NOT BE COMPUTED"},
};
}

// The values are taken by copy, so that their addresses can be passed to XERRWV, whose arguments
// are all pointers.
void print_integrator_message(long_int number, long_int ni, long_int i1, long_int i2, long_int nr, double r1,
                              double r2)
{
    // The search goes on after a match, because 32 has two lines to print; stopping at the first
    // would lose the second. A number not in the catalogue prints nothing.
    for (const CatalogueEntry& entry : catalogue) {
        if (entry.number != number) continue;
        long_int nmes = static_cast<long_int>(std::strlen(entry.text));
        long_int nerr = entry.number;
        long_int level = entry.level;
        // Each matching entry gets the same counts and values, so a number with two entries would
        // repeat its value lines after both texts; DDASRT passes no values with 32.
        XERRWV(entry.text, &nmes, &nerr, &level, &ni, &i1, &i2, &nr, &r1, &r2);
    }
}
