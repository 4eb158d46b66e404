// Transitional: the old name of run_request.h, for code not yet moved.
#pragma once
#include "run_request.h"
using RunSpec = RunRequest;
