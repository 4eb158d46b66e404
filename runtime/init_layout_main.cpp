// Quenmar_layout: prints the layout of the model's init file, one line per
// init-file line: its number, the kind of value (real, integer, string) and
// its name, separated by single blanks (the name is the rest of the line).
// The lines come from the reader's own walk over the model's record, so the
// layout is what Quenmar reads; companion tools read it instead of keeping a
// table of their own. Any argument is refused, with status 2.
#include <cstdio>
#include <iostream>

#include "Quenmar.h"
#include "simulation_input.h"

int main(int argc, char** argv)
{
    if (argc > 1) {
        std::cerr << "usage: " << argv[0] << " (prints the init file's lines: number, kind, name)" << std::endl;
        return 2;
    }
    sim_DATA* data = quenmar_model.initializeDataStruc(DF_ALL);
    if (!data) {
        std::cerr << "Error, the model record cannot be allocated." << std::endl;
        return 1;
    }
    for (const InitFileLine& line : init_file_layout(data))
        std::cout << line.number << ' ' << kind_name(line.kind) << ' ' << line.name << '\n';
    quenmar_model.deInitializeDataStruc(data, DF_ALL);
    delete data;
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "Error, the layout could not be written." << std::endl;
        return 1;
    }
    return 0;
}
