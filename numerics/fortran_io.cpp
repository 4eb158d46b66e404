// The one place that sees libf2c's header: its formatted-write entry points
// and intrinsics are wrapped here so that no C++ header meets its abs, min and
// max macros.
#include <cstring>

extern "C" {
#include <f2c.h>
int s_wsfe(cilist*);
int do_fio(ftnint*, char*, ftnlen);
int e_wsfe(void);
double d_sign(doublereal*, doublereal*);
double pow_dd(doublereal*, doublereal*);
}
#undef abs
#undef min
#undef max

#include "fortran_io.h"

namespace {
// libf2c keeps a pointer to the format text while the statement is open.
char format_text[512];
cilist statement;
ftnint one_item = 1;
}

FortranWrite::FortranWrite(const char* format)
{
    std::strncpy(format_text, format, sizeof format_text - 1);
    format_text[sizeof format_text - 1] = '\0';
    statement = cilist{0, 6, 0, format_text, 0};
    s_wsfe(&statement);
}

FortranWrite::~FortranWrite() { e_wsfe(); }

FortranWrite& FortranWrite::integer(long_int value)
{
    ::integer item = value;
    do_fio(&one_item, reinterpret_cast<char*>(&item), sizeof item);
    return *this;
}

FortranWrite& FortranWrite::real(double value)
{
    doublereal item = value;
    do_fio(&one_item, reinterpret_cast<char*>(&item), sizeof item);
    return *this;
}

FortranWrite& FortranWrite::reals(const double* values, long_int count)
{
    for (long_int i = 0; i < count; ++i) real(values[i]);
    return *this;
}

FortranWrite& FortranWrite::text(const char* value)
{
    return text(value, static_cast<long_int>(std::strlen(value)));
}

FortranWrite& FortranWrite::text(const char* value, long_int length)
{
    do_fio(&one_item, const_cast<char*>(value), length);
    return *this;
}

double fortran_sign(double a, double b) { return d_sign(&a, &b); }

double fortran_power(double a, double b) { return pow_dd(&a, &b); }
