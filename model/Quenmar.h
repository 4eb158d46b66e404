// The model Quenmar as the runtime takes it: its table of entry points.
#pragma once
#include "model_interface.h"

extern const ModelTable quenmar_model;
