// Process entry of Quenmar: the whole run is simulation_main. The version
// line comes from a header the build writes, which this file alone
// includes, so that a new revision compiles nothing else again.
#include "quenmar_version_line.h"
#include "simulation_runtime.h"

int main(int argc, char** argv) { return simulation_main(argc, argv, QUENMAR_VERSION_LINE); }
