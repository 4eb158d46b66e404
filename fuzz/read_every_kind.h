// Reading a text as the fuzz target for the init-file reader drives it, shared
// by that target and its regression test: as an init file into the model
// record with the console captured, and value by value with each form of
// read_commented_value until the stream gives out.
#pragma once
#include <cstring>
#include <iostream>
#include <istream>
#include <sstream>
#include <string>

#include "long_int.h"
#include "model_interface.h"
#include "simulation_input.h"

// What one reading of an init file gave: the reader's status, the run
// settings as the reader left them and what it printed.
struct Reading {
    int status = 0;
    double start = 0, stop = 5, step = 0.05;
    long_int outputSteps = 500;
    std::string method;
    std::string out, err;
};

// Reads text as the init file called name into data, with standard output
// and standard error captured.
inline Reading read_init_text(sim_DATA* data, const std::string& text, const char* name)
{
    Reading r;
    std::istringstream in(text);
    std::ostringstream out, err;
    std::streambuf* const real_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const real_err = std::cerr.rdbuf(err.rdbuf());
    r.status = read_input_stream(in, name, data, r.start, r.stop, r.step, r.outputSteps, r.method);
    std::cout.rdbuf(real_out);
    std::cerr.rdbuf(real_err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Reads values of every kind in turn; calls report(message) for a string
// longer than the 159 characters a line keeps.
template <class Report>
void read_values_of_every_kind(std::istream& in, Report report)
{
    constexpr std::size_t longest_line = 159;
    constexpr int most_values = 10000;
    for (int k = 0; k < most_values && in.good(); ++k) {
        switch (k % 4) {
        case 0: {
            double value = 0;
            read_commented_value(in, value);
            break;
        }
        case 1: {
            int value = 0;
            read_commented_value(in, value);
            break;
        }
        case 2: {
            std::string value = "kept";
            read_commented_value(in, value);
            if (value.size() > longest_line) report("a string value is longer than a line keeps");
            break;
        }
        case 3: {
            char* value = nullptr;
            read_commented_value(in, &value);
            if (value && std::strlen(value) > longest_line) report("a string variable is longer than a line keeps");
            delete[] value;
            break;
        }
        }
    }
}
