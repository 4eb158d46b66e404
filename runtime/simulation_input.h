// The init-file reader: run settings, the model sizes as the file's writer
// saw them, and the start values, one value at the start of each line.
#pragma once
#include <iosfwd>
#include <string>

#include "long_int.h"
#include "model_interface.h"

void read_input(int argc, char** argv, sim_DATA* data, double& start, double& stop, double& step,
                long_int& outputSteps, double& tolerance, std::string& method);

void read_commented_value(std::istream& stream, double& target);
void read_commented_value(std::istream& stream, int& target);
void read_commented_value(std::istream& stream, std::string& target);
void read_commented_value(std::istream& stream, char** target);
