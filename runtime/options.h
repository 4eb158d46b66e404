// Command-line options: each user scans the raw argument vector for the
// option it needs. Returned strings are newly allocated and owned by the caller.
#pragma once

bool flagSet(const char* name, int argc, char** argv);
char* getFlagValue(const char* name, int argc, char** argv);
char* getOption(const char* name, int argc, char** argv);
