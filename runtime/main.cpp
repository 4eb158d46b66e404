// Process entry of Quenmar: the whole run is simulation_main.
#include "simulation_runtime.h"

int main(int argc, char** argv) { return simulation_main(argc, argv); }
