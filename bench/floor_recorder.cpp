// Records one run for bench_floor: runs the DASSL loop on the init file
// given and writes every call of the model's residual and root-function
// routines, with the state it was made on, to standard output.
//
//   floor_recorder INIT_FILE RESULT_FILE > recording
//
// The run is handed a copy of the model's table whose two routines are the
// recording wrappers below, which call the model's own.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "floor_recording.h"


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
        recording.states = globalData->stateCount;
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

int recorded_residual(double* t, double* y, double* yprime, double* delta, long_int* ires, double* rpar,
                      long_int* ipar)
{
    note_slots_before_call();
    recording.kinds.push_back(ires ? residual : residual_without_ires);
    recording.arguments.push_back(*t);
    keep(y);
    keep(yprime);
    keep(globalData->statesDerivatives);
    const int result = quenmar_model.functionDAE_res(t, y, yprime, delta, ires, rpar, ipar);
    note_slots_after_call();
    fold(recording.outputs_hash, delta, sizeof(double) * globalData->stateCount);
    if (ires) fold(recording.outputs_hash, ires, sizeof *ires);
    ++recording.residuals;
    return result;
}

int recorded_root_functions(long_int* neq, double* t, double* y, long_int* ng, double* gout, double* rpar,
                            long_int* ipar)
{
    note_slots_before_call();
    recording.kinds.push_back(root_functions);
    recording.arguments.push_back(*t);
    keep(y);
    keep(globalData->statesDerivatives);
    const int result = quenmar_model.function_zeroCrossing(neq, t, y, ng, gout, rpar, ipar);
    note_slots_after_call();
    fold(recording.outputs_hash, gout, sizeof(double) * globalData->zeroCrossingCount);
    ++recording.roots;
    return result;
}

// The model, with its two routines recorded.
ModelTable recorded_model()
{
    ModelTable model = quenmar_model;
    model.functionDAE_res = recorded_residual;
    model.function_zeroCrossing = recorded_root_functions;
    return model;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor_recorder INIT_FILE RESULT_FILE > recording\n");
        return 2;
    }
    // The run's own console output goes to standard error, out of the way.
    std::FILE* out = fdopen(dup(STDOUT_FILENO), "wb");
    if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    const ModelTable model = recorded_model();
    if (bench::run_in_process(argv[1], argv[2], model) < 0) {
        std::fprintf(stderr, "floor_recorder: the run failed\n");
        return 1;
    }
    recording.slots = static_cast<std::int64_t>(slots.size());
    recording.integrator_residuals = dassl_statistics.residual_evaluations;
    recording.integrator_roots = dassl_statistics.root_evaluations;
    if (!write(out, recording) || std::fclose(out) != 0) {
        std::fprintf(stderr, "floor_recorder: the recording could not be written\n");
        return 1;
    }
    return 0;
}
