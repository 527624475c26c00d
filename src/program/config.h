// The command line: reading the options into the settings, and the help
// text.
#pragma once

#include "base/settings.h"

// Reads the options in command-line order and runs their immediate actions.
// `state` receives the initial station state (STX after -t). Exits the
// process on -h, -l and every configuration error.
void parseCommandLine(int argc, char **argv, StationConfig &cfg, int &state);

// The help, from the option table, on stderr; then the process ends.
[[noreturn]] void printHelp(char **argv);
// Runs take(name, argument, context) for every option on the command line
// that the station knows, in order, with its long name or its letter; an
// option that is unknown or lacks its argument is passed over silently.
void forEachOption(int argc, char **argv, void (*take)(const char *name, const char *arg, void *context),
                   void *context);
