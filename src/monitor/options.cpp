// Command line of kestrel-monitor: long options with short forms, checked
// as a whole before anything is opened.
#include "monitor/options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor/messages.h"

namespace {

// The port, block size and defaults are written out by hand here, so a change to them in the code
// has to be repeated in this text.
const char usageText[] =
    "usage: kestrel-monitor [OPTIONS]\n"
    "\n"
    "Watches and steers a Kestrel station from its monitoring host. Listens on\n"
    "UDP port 21234 for the station's reports: the decoded speech of each answered\n"
    "over goes into a WAV file of its own (8 kHz mono 16-bit, named by the local\n"
    "time, e.g. 2026-03-07-18-05-42_monitor.wav), and each end of over and each\n"
    "receive timeout prints one line. Runs until Ctrl-C or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  -o, --outdir DIR       directory for the speech files (default: .)\n"
    "  -s, --station A.B.C.D  the station: where commands and audio go; reports\n"
    "                         from other hosts are then ignored\n"
    "  -t, --trigger          send \"trigger\": the station answers the current over\n"
    "  -r, --recordany        send \"recordany\": the station records the next over\n"
    "  -S, --send FILE        send FILE (any format libsndfile reads) as network\n"
    "                         audio, which the station transmits: resampled to 8 kHz\n"
    "                         mono, 320 samples every 40 ms, then end of audio\n"
    "  -b, --bind A.B.C.D     local address to listen on (default: all)\n"
    "  -n, --overs N          exit after N ends of over (once the sends are done)\n"
    "  -x, --no-listen        send, then exit; takes any free port instead of\n"
    "                         21234, so it can run beside a listening monitor\n"
    "  -v, --verbose          print every datagram received\n"
    "  -h, --help             print this help and exit\n"
    "\n"
    "Sends go in the order recordany, trigger, audio. The station obeys only the\n"
    "host its --ip_address names, from any port. Exit status: 0 when done or\n"
    "stopped, 1 on a network or file error, 2 on a command-line error.\n";

// The leading colon makes getopt_long tell a missing argument from an
// unknown option.
const char shortOptions[] = ":ho:s:b:trS:n:xv";

// Each long option returns the letter of its short form, so one switch handles both. An option
// that takes an argument must say so twice: here and by a colon after its letter in shortOptions.
// The row of zeros ends the table for getopt_long.
const struct option longOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"outdir", required_argument, nullptr, 'o'},
    {"station", required_argument, nullptr, 's'},
    {"bind", required_argument, nullptr, 'b'},
    {"trigger", no_argument, nullptr, 't'},
    {"recordany", no_argument, nullptr, 'r'},
    {"send", required_argument, nullptr, 'S'},
    {"overs", required_argument, nullptr, 'n'},
    {"no-listen", no_argument, nullptr, 'x'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// inet_pton takes only four decimal parts, so host names and short forms such as 127.1 are
// refused. The result is in network byte order, ready for a socket address.
struct in_addr parseAddress(const char *option, const char *text) {
    struct in_addr addr {};
    if (inet_pton(AF_INET, text, &addr) != 1)
        usageError("%s needs a dotted IPv4 address such as 127.0.0.1, not: %s", option, text);
    return addr;
}

// Takes the whole text or nothing: "3" gives 3, while "3x" stops at the x, an empty text leaves
// end at its start, and "0" is below the range.
long parseCount(const char *option, const char *text) {
    // strtol sets errno on overflow but never clears it, so an old error would otherwise be taken
    // for a bad number.
    errno = 0;
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > INT_MAX)
        usageError("%s needs a whole number of 1 or more, not: %s", option, text);
    return value;
}

// Run at startup, so that a wrong directory ends the program with status 2 and not in the middle
// of an over.
void checkOutdir(const std::string &dir) {
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0) usageError("--outdir %s: %s", dir.c_str(), strerror(errno));
    if (!S_ISDIR(info.st_mode)) usageError("--outdir %s: not a directory", dir.c_str());
    // Creating a file in a directory takes both write and search permission on it.
    if (access(dir.c_str(), W_OK | X_OK) != 0) usageError("--outdir %s: %s", dir.c_str(), strerror(errno));
}

}  // namespace

// An empty sendFile stands for no --send at all, which is why the parser refuses an empty file
// name.
bool sendsAnything(const MonitorOptions &opts) {
    return opts.sendTrigger || opts.sendRecordAny || !opts.sendFile.empty();
}

// Options are judged one by one in the loop, and against each other only after it, so their order
// on the command line does not matter. When one that takes a value is repeated, the last value
// counts. Mistakes end the program through usageError, so a returned result has passed all the
// checks.
MonitorOptions parseMonitorOptions(int argc, char **argv) {
    MonitorOptions opts;
    opts.bindAddress.s_addr = htonl(INADDR_ANY);
    opterr = 0;  // our own one-line messages instead of getopt's
    for (;;) {
        int index = 0;
        const int opt = getopt_long(argc, argv, shortOptions, longOptions, &index);
        if (opt == -1) break;
        switch (opt) {
        case 'h':
            // Help asked for is no mistake: it goes to stdout with status 0, at once, without
            // looking at the options after it.
            fputs(usageText, stdout);
            exit(0);
        case 'o':
            opts.outdir = optarg;
            break;
        case 's':
            opts.station = parseAddress("--station", optarg);
            opts.stationText = optarg;
            // A flag of its own, because no address value is set aside to mean "not given".
            opts.haveStation = true;
            break;
        case 'b':
            opts.bindAddress = parseAddress("--bind", optarg);
            opts.bindText = optarg;
            break;
        case 't':
            opts.sendTrigger = true;
            break;
        case 'r':
            opts.sendRecordAny = true;
            break;
        case 'S':
            if (optarg[0] == '\0') usageError("--send needs a file name");
            opts.sendFile = optarg;
            break;
        case 'n':
            opts.oversLimit = parseCount("--overs", optarg);
            break;
        case 'x':
            opts.listen = false;
            break;
        case 'v':
            opts.verbose = true;
            break;
        case ':':
            // The word getopt_long took last is the option itself, so a closing "--station" is
            // named as typed. No break is needed, as usageError does not return.
            usageError("%s needs an argument (see --help)", argv[optind - 1]);
        default:
            // A long option is shown as typed, which also covers an ambiguous "--o" (outdir or
            // overs) and a value given to a flag, as in "--help=1". For short options optopt holds
            // the one wrong letter: in "-vq" that is q.
            if (strncmp(argv[optind - 1], "--", 2) == 0)
                usageError("unknown, ambiguous or misused option %s (see --help)", argv[optind - 1]);
            usageError("unknown option -%c (see --help)", optopt);
        }
    }
    // getopt_long moves words that are not options to the end, so a stray one is found here even
    // if options followed it.
    if (optind < argc) usageError("unexpected argument: %s (see --help)", argv[optind]);
    if (sendsAnything(opts) && !opts.haveStation)
        usageError("--trigger, --recordany and --send need --station A.B.C.D");
    if (!opts.listen && !sendsAnything(opts))
        usageError("--no-listen needs something to send (--trigger, --recordany or --send)");
    // Zero can only mean that --overs was not given, since parseCount refuses it.
    if (!opts.listen && opts.oversLimit != 0) usageError("--overs counts reports, which --no-listen never receives");
    // Speech files are written only from received reports, so a run that just sends needs no
    // usable directory.
    if (opts.listen) checkOutdir(opts.outdir);
    return opts;
}
