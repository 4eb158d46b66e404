// Command-line options: each user scans the raw argument vector for the
// option it needs. Returned strings are allocated with new[] and owned by the
// caller (release them with delete[]).
#pragma once

bool flagSet(const char* name, int argc, char** argv);
char* getFlagValue(const char* name, int argc, char** argv);
char* getOption(const char* name, int argc, char** argv);
