// The evaluations of one run as floor_recorder writes them and bench_floor
// replays them: every call of the model's residual and root-function
// routines in order, with its arguments and the values of the record it was
// made on, and a hash of what the calls gave back.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "model_interface.h"
#include "simulation_events.h"
#include "dassl_helpers.h"

namespace floor_recording {

enum Kind : std::uint8_t { residual, residual_without_ires, root_functions };

// Every value of the record that the two routines may read besides their
// arguments: algebraics, parameters, help variables and the enabled flags
// of the zero crossings. The states and derivatives go with each call.
struct Slots {
    std::vector<double*> reals;
    std::vector<int*> flags;

    static Slots of_record()
    {
        Slots s;
        const sim_DATA* d = globalData;
        for (long_int i = 0; i < d->algebraicCount; ++i) s.reals.push_back(d->algebraics + i);
        for (long_int i = 0; i < d->parameterCount; ++i) s.reals.push_back(d->parameters + i);
        for (long_int i = 0; i < d->helpVarCount; ++i) s.reals.push_back(d->helpVars + i);
        for (long_int i = 0; i < d->zeroCrossingCount; ++i) s.flags.push_back(zeroCrossingEnabled + i);
        return s;
    }
    std::size_t size() const { return reals.size() + flags.size(); }
    double get(std::size_t k) const { return k < reals.size() ? *reals[k] : *flags[k - reals.size()]; }
    void set(std::size_t k, double v) const
    {
        if (k < reals.size()) *reals[k] = v;
        else *flags[k - reals.size()] = static_cast<int>(v);
    }
};

// A value of the record that the runtime changed between two evaluations.
struct Change {
    std::uint64_t call;
    std::uint64_t slot;
    double value;
};

struct Recording {
    std::int64_t states = 0, slots = 0;
    std::int64_t residuals = 0, roots = 0;                        // calls recorded
    std::int64_t integrator_residuals = 0, integrator_roots = 0;  // of them made by DDASRT, by its counters
    std::uint64_t outputs_hash = 1469598103934665603ull;
    std::vector<std::uint8_t> kinds;
    // Per residual call: t, y, yprime and the record's derivatives; per
    // root-function call: t, y and the record's derivatives.
    std::vector<double> arguments;
    std::vector<double> initial;  // the slots before the first call
    std::vector<Change> changes;
};

inline void fold(std::uint64_t& hash, const void* bytes, std::size_t n)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
}

template <typename T>
bool put_vector(std::FILE* f, const std::vector<T>& v)
{
    const std::uint64_t n = v.size();
    return std::fwrite(&n, sizeof n, 1, f) == 1 && (n == 0 || std::fwrite(v.data(), sizeof(T), n, f) == n);
}

template <typename T>
bool get_vector(std::FILE* f, std::vector<T>& v)
{
    std::uint64_t n = 0;
    if (std::fread(&n, sizeof n, 1, f) != 1) return false;
    v.resize(n);
    return n == 0 || std::fread(v.data(), sizeof(T), n, f) == n;
}

inline bool write(std::FILE* f, const Recording& r)
{
    const std::int64_t head[] = {r.states, r.slots, r.residuals, r.roots, r.integrator_residuals, r.integrator_roots};
    return std::fwrite(head, sizeof head, 1, f) == 1 && std::fwrite(&r.outputs_hash, sizeof r.outputs_hash, 1, f) == 1 &&
           put_vector(f, r.kinds) && put_vector(f, r.arguments) && put_vector(f, r.initial) &&
           put_vector(f, r.changes);
}

inline bool read(std::FILE* f, Recording& r)
{
    std::int64_t head[6];
    if (std::fread(head, sizeof head, 1, f) != 1) return false;
    r.states = head[0];
    r.slots = head[1];
    r.residuals = head[2];
    r.roots = head[3];
    r.integrator_residuals = head[4];
    r.integrator_roots = head[5];
    return std::fread(&r.outputs_hash, sizeof r.outputs_hash, 1, f) == 1 && get_vector(f, r.kinds) &&
           get_vector(f, r.arguments) && get_vector(f, r.initial) && get_vector(f, r.changes);
}

}  // namespace floor_recording
