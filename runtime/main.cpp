// Process entry of Quenmar: the whole run is simulation_main. The version
// line comes from the build, which defines it for this file alone, so that
// a new revision compiles nothing else again.
#include "simulation_runtime.h"

#ifndef QUENMAR_VERSION_LINE
#error "QUENMAR_VERSION_LINE is defined by the build (CMakeLists.txt)"
#endif

int main(int argc, char** argv) { return simulation_main(argc, argv, QUENMAR_VERSION_LINE); }
