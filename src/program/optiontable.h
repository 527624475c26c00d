// The station's options, one row each: the name and letter getopt_long is
// given, the value it takes and its bounds, the help's words, and what the
// option does. The command line reader, the help and --release read it.
#pragma once

#include <cstddef>

#include "base/settings.h"

// What an option acts on while the command line is read.
struct CommandLine {
    StationConfig &cfg;
    int &state;
    char **argv;
};

enum class OptionValue {
    none,     // a switch
    text,     // checked (if at all) by its setter
    whole,    // a whole number within the row's bounds
    decimal,  // a finite decimal number within the row's bounds
};

struct OptionRow {
    const char *name;  // the long name, or nullptr for a letter alone
    char letter;       // the short letter, or 0 for a long name alone
    OptionValue value;
    // Bounds of a number; a number outside them, or a value that is no
    // number, is refused with the option's name, `refusal` and the value.
    double least, most;
    const char *refusal;
    // The help: the letter's line in the opening list (its column and its
    // words; none for a letter without a line), and the long name's words.
    const char *usage;
    const char *summary;
    const char *parameter;
    // A switch's or a text's action, or a number's, given the checked value.
    void (*set)(CommandLine &line, const char *text);
    void (*setNumber)(CommandLine &line, double value);
};

extern const OptionRow optionRows[];
extern const size_t optionCount;

// Runs the row's action on its value; a number that the row does not take
// ends the process with one line that names the option and the value.
void applyOption(const OptionRow &row, CommandLine &line, const char *text);
// "-b" or "--txlimit": how the station names the option in its messages.
const char *optionLabel(const OptionRow &row, char (&buffer)[3]);
