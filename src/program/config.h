// The command line: reading the options into the settings, the help text
// and the start-up summary.
#pragma once

#include <cstddef>

#include "base/settings.h"

struct option;

// Reads the options in command-line order and runs their immediate actions.
// `state` receives the initial station state (STX after -t). Exits the
// process on -h, -l and every configuration error.
void parseCommandLine(int argc, char **argv, StationConfig &cfg, int &state);

[[noreturn]] void printHelp(const struct option *long_options, int num_opts, char **argv);

void printStartupSummary(const StationConfig &cfg);
struct Station;
// With --listen: the modes heard, the -m mode's first.
void printListenedModes(const Station &st);
// Says once, at start-up, when the status page or the recording directory
// cannot be written; the station runs on either way.
void warnUnwritableOutputs(const StationConfig &cfg);

// Copies an option's text into its fixed field, or ends the process with a
// message naming the option and its limit when it does not fit.
void copyTextSetting(char *field, size_t capacity, const char *text, const char *optionName);
