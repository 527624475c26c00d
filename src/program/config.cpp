// The command line: the options of the option table, read in order into the
// settings with their immediate actions, and the help made from the table.
#include "program/config.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "program/keyingoptions.h"
#include "program/optiontable.h"
#include "program/reporteroptions.h"
#include "base/log.h"

namespace {

// Entries without a letter each return a value of their own, above every
// character. getopt_long does not call a prefix ambiguous when the entries it
// matches differ in nothing but their names (it silently takes the first, so
// "--s 5" would set the sample rate); distinct values make it refuse them.
constexpr int longOnly = 256;

// getopt_long's tables, made from the option rows once.
struct GetoptTables {
    std::vector<struct option> long_options;
    std::string shortOptions;
};

const GetoptTables &getoptTables() {
    static const GetoptTables tables = [] {
        GetoptTables t;
        for (size_t i = 0; i < optionCount; i++) {
            const OptionRow &row = optionRows[i];
            const int argument = row.value == OptionValue::none ? no_argument : required_argument;
            if (row.letter != 0) t.shortOptions += std::string(1, row.letter) + (argument ? ":" : "");
            if (row.name != nullptr)
                t.long_options.push_back({row.name, argument, nullptr,
                                          row.letter != 0 ? row.letter : longOnly + static_cast<int>(i)});
        }
        t.long_options.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return tables;
}

// The row of what getopt_long returned, or nullptr for its complaints.
const OptionRow *rowOf(int opt) {
    if (opt >= longOnly) return &optionRows[opt - longOnly];
    for (size_t i = 0; i < optionCount; i++)
        if (optionRows[i].letter != 0 && optionRows[i].letter == opt) return &optionRows[i];
    return nullptr;
}

}  // namespace

void parseCommandLine(int argc, char **argv, StationConfig &cfg, int &state) {
    const GetoptTables &tables = getoptTables();
    CommandLine line{cfg, state, argv};
    optind = 0;  // lets the reader start afresh (and be run more than once)
    for (;;) {
        int option_index = 0;
        const int opt = getopt_long(argc, argv, tables.shortOptions.c_str(), tables.long_options.data(),
                                    &option_index);
        if (opt == -1) break;
        // getopt_long has already explained anything it did not take on stderr.
        if (const OptionRow *row = rowOf(opt)) applyOption(*row, line, optarg);
    }
    // An address no network rig took is a port that could not be opened.
    refusePendingPort(cfg);
    if (cfg.reporterHost[0]) refuseUnreportable(cfg);
    if (cfg.pskReporter) refuseUnnamedReceiver(cfg);
}

void forEachOption(int argc, char **argv, void (*take)(const char *name, const char *arg, void *context),
                   void *context) {
    const GetoptTables &tables = getoptTables();
    optind = 0;
    const int wasOpterr = opterr;
    // Options that are wrong are someone else's business here: the caller
    // takes what it can use and the rest is passed over without a word.
    opterr = 0;
    for (;;) {
        int option_index = 0;
        const int opt = getopt_long(argc, argv, tables.shortOptions.c_str(), tables.long_options.data(),
                                    &option_index);
        if (opt == -1) break;
        const OptionRow *row = rowOf(opt);
        if (row == nullptr) continue;
        // A long name with a letter (--mode) arrives as its letter.
        char letter[3] = {row->letter, '\0', '\0'};
        take(row->letter != 0 ? letter : row->name, optarg, context);
    }
    opterr = wasOpterr;
}

void printHelp(char **argv) {
    logLine(logInfo, "\nKestrel - FreeDV Beacon\nusage: %s [OPTIONS]\n\nOptions:\n", argv[0]);
    for (size_t i = 0; i < optionCount; i++)
        if (optionRows[i].usage != nullptr) logLine(logInfo, "\t%-10s%s\n", optionRows[i].usage, optionRows[i].summary);
    for (size_t i = 0; i < optionCount; i++)
        if (optionRows[i].name != nullptr) logLine(logInfo, "\t--%s%s\n", optionRows[i].name, optionRows[i].parameter);
    logLine(logInfo, "\t(-b num: the ident follows num + 2 quiet ticks of the main loop, 1.12 s each in 700D, "
                    "1.04 s in 700E and 700C, 1 s in 1600; --identseconds counts seconds)\n");
    // The GPIO lines above name a BCM number; what they take is this.
    logLine(logInfo, "\t(--rpigpio, --rpigpioalive: the sysfs GPIO number, base + BCM number such as 529 for "
                    "BCM 17 on a base of 512; or BCM17 for BCM GPIO 17)\n");
    exit(0);
}
