// Reads a text as values of every kind in turn, with each form of
// read_commented_value, until the stream gives out; calls report(message)
// for a string longer than the 159 characters a line keeps. Shared by the
// fuzz target and its regression test.
#pragma once
#include <cstring>
#include <istream>
#include <string>

#include "simulation_input.h"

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
