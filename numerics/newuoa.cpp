// NEWUOA: the entry point of the minimizer. It checks the number of
// interpolation points, divides the caller's workspace into the arrays of the
// calculation and hands everything to NEWUOB.
#include "newuoa.h"

#include <cstdint>

#include "fortran_io.h"
#include "long_int.h"
#include "newuoa_routines.h"

namespace {

const char* const NPT_OUT_OF_RANGE_FORMAT =
    "(/4X,'Return from NEWUOA because NPT is not in',' the required interval')";

}  // namespace

int NEWUOA(std::int32_t* N, std::int32_t* NPT, double* X, double* RHOBEG, double* RHOEND, std::int32_t* IPRINT,
           std::int32_t* MAXFUN, double* W, void (*CALFUN)(std::int32_t*, double*, double*))
{
    // N + 2 <= NPT <= (N + 2)(N + 1)/2, in 64 bits so that no N overflows
    // the bound; a count of variables below 1 admits no NPT.
    const long_int n = *N;
    const long_int npt = *NPT;
    const long_int np = n + 1;
    const long_int nptm = npt - np;
    const std::int64_t upper = (static_cast<std::int64_t>(n) + 2) * (static_cast<std::int64_t>(n) + 1) / 2;
    if (n < 1 || npt < n + 2 || npt > upper) {
        FortranWrite{NPT_OUT_OF_RANGE_FORMAT};
        return 0;
    }
    long_int ndim = npt + n;

    // Consecutive arrays in W, positions counted from 1.
    const long_int ixb = 1;
    const long_int ixo = ixb + n;
    const long_int ixn = ixo + n;
    const long_int ixp = ixn + n;
    const long_int ifv = ixp + n * npt;
    const long_int igq = ifv + npt;
    const long_int ihq = igq + n;
    const long_int ipq = ihq + (n * np) / 2;
    const long_int ibmat = ipq + npt;
    const long_int izmat = ibmat + ndim * n;
    const long_int id = izmat + npt * nptm;
    const long_int ivl = id + n;
    const long_int iw = ivl + ndim;
    auto at = [W](long_int position) { return W + (position - 1); };

    NEWUOB(N, NPT, X, RHOBEG, RHOEND, IPRINT, MAXFUN, at(ixb), at(ixo), at(ixn), at(ixp), at(ifv), at(igq), at(ihq),
           at(ipq), at(ibmat), at(izmat), &ndim, at(id), at(ivl), at(iw), CALFUN);
    return 0;
}
