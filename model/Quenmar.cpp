// The model Quenmar: a pulse and a trapezoid signal source and one dummy state.
