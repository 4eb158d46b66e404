// Process entry of Quenmar, the only place that ends the process: the
// command line and the init file become a run request, the run writes its rows
// to the result file, and its status is the exit status. The version line
// comes from a header the build writes, which this file alone includes, so
// that a new revision compiles nothing else again.
#include <cstdio>

#include "Quenmar.h"
#include "engine.h"
#include "quenmar_version_line.h"

int main(int argc, char** argv)
{
    // Every line on standard output is flushed by its newline.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    RunRequest request;
    const ParseOutcome parsed = parse_command_line(argc, argv, quenmar_model, request, QUENMAR_VERSION_LINE);
    if (!parsed.run) return parsed.status;
    PlotFileSink sink(request.result_file);
    return run(request, quenmar_model, sink);
}
