// How a simulation loop ended, for the run that started it: the status, and
// whether the rows stored are to be handed on (the result file written).
#pragma once

struct LoopEnd {
    int status = 0;
    // False when the run ended before its rows are worth a result.
    bool rows_kept = true;
    // The status instead when the rows cannot be handed on.
    int status_if_rows_lost = -1;
};

// A loop that ended before it stored anything to keep.
inline LoopEnd ended_without_rows(int status) { return LoopEnd{status, false, status}; }
