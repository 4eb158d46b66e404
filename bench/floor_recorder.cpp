// Records one run for bench_floor: runs the DASSL loop on the init file
// given and writes every call of the model's residual and root-function
// routines, with the state it was made on, to standard output.
//
//   floor_recorder INIT_FILE RESULT_FILE > recording
//
// The linker routes the runtime's calls of the two routines through the
// wrappers below (--wrap, on their C++ linker names). This program is built
// without link-time optimisation, which would otherwise resolve some of the
// calls inside its own output where no wrapper can reach them; the states
// are the same, since every floating-point operation is.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "floor_recording.h"

extern "C" int __real__Z15functionDAE_resPdS_S_S_PiS_S0_(double* t, double* y, double* yprime, double* delta,
                                                          long_int* ires, double* rpar, long_int* ipar);
extern "C" int __real__Z21function_zeroCrossingPiPdS0_S_S0_S0_S_(long_int* neq, double* t, double* y, long_int* ng,
                                                                 double* gout, double* rpar, long_int* ipar);

namespace {
using namespace floor_recording;

Recording recording;
Slots slots;
std::vector<double> slots_after_last_call;

// Notes the record's slots before a call: in full before the first, after
// that those that differ from what the previous call left.
void note_slots_before_call()
{
    const std::uint64_t call = recording.kinds.size();
    if (call == 0) {
        slots = Slots::of_record();
        for (std::size_t k = 0; k < slots.size(); ++k) recording.initial.push_back(slots.get(k));
        slots_after_last_call = recording.initial;
        return;
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const double now = slots.get(k);
        if (std::memcmp(&now, &slots_after_last_call[k], sizeof now) != 0) recording.changes.push_back({call, k, now});
    }
}

void note_slots_after_call()
{
    for (std::size_t k = 0; k < slots.size(); ++k) slots_after_last_call[k] = slots.get(k);
}

void keep(const double* values)
{
    recording.arguments.insert(recording.arguments.end(), values, values + globalData->stateCount);
}
}  // namespace

extern "C" int __wrap__Z15functionDAE_resPdS_S_S_PiS_S0_(double* t, double* y, double* yprime, double* delta,
                                                          long_int* ires, double* rpar, long_int* ipar)
{
    note_slots_before_call();
    recording.kinds.push_back(ires ? residual : residual_without_ires);
    recording.arguments.push_back(*t);
    keep(y);
    keep(yprime);
    keep(globalData->statesDerivatives);
    const int result = __real__Z15functionDAE_resPdS_S_S_PiS_S0_(t, y, yprime, delta, ires, rpar, ipar);
    note_slots_after_call();
    fold(recording.outputs_hash, delta, sizeof(double) * globalData->stateCount);
    if (ires) fold(recording.outputs_hash, ires, sizeof *ires);
    ++recording.residuals;
    return result;
}

extern "C" int __wrap__Z21function_zeroCrossingPiPdS0_S_S0_S0_S_(long_int* neq, double* t, double* y, long_int* ng,
                                                                 double* gout, double* rpar, long_int* ipar)
{
    note_slots_before_call();
    recording.kinds.push_back(root_functions);
    recording.arguments.push_back(*t);
    keep(y);
    keep(globalData->statesDerivatives);
    const int result = __real__Z21function_zeroCrossingPiPdS0_S_S0_S0_S_(neq, t, y, ng, gout, rpar, ipar);
    note_slots_after_call();
    fold(recording.outputs_hash, gout, sizeof(double) * globalData->zeroCrossingCount);
    ++recording.roots;
    return result;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor_recorder INIT_FILE RESULT_FILE > recording\n");
        return 2;
    }
    // The run's own console output goes to standard error, out of the way.
    std::FILE* out = fdopen(dup(STDOUT_FILENO), "wb");
    if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    if (!bench::run_in_process(argv[1], argv[2])) {
        std::fprintf(stderr, "floor_recorder: the run failed\n");
        return 1;
    }
    recording.states = globalData->stateCount;
    recording.slots = static_cast<std::int64_t>(slots.size());
    recording.integrator_residuals = dassl_statistics.residual_evaluations;
    recording.integrator_roots = dassl_statistics.root_evaluations;
    if (!write(out, recording) || std::fclose(out) != 0) {
        std::fprintf(stderr, "floor_recorder: the recording could not be written\n");
        return 1;
    }
    return 0;
}
