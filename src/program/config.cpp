// The command line: the options, read in order into the settings with their
// immediate actions, and the help text.
#include "program/config.h"

#include <getopt.h>


#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/globals.h"
#include "program/keyingoptions.h"
#include "program/optionvalues.h"
#include "program/reporteroptions.h"
#include "station.h"
#include "keying/gpio.h"
#include "card/soundcard.h"
#include "modem/textchannel.h"

namespace {

const char shortOptions[] = "hlvib:c:r:u:tm:f:q:";

// Entries without a letter each return a value of their own, above every
// character. getopt_long does not call a prefix ambiguous when the entries it
// matches differ in nothing but their names (it silently takes the first, so
// "--s 5" would set the sample rate); distinct values make it refuse them.
constexpr int longOnly = 256;

const struct option long_options[] = {
    {"dev", required_argument, nullptr, longOnly + 1},
    {"trigger", required_argument, nullptr, longOnly + 2},
    {"txfilename", required_argument, nullptr, longOnly + 3},
    {"rxdataname", required_argument, nullptr, longOnly + 4},
    {"callsign", required_argument, nullptr, longOnly + 5},
    {"samplerate", required_argument, nullptr, longOnly + 6},
    {"wavefilewritepath", required_argument, nullptr, longOnly + 7},
    {"statuspagefile", required_argument, nullptr, longOnly + 8},
    {"ip_address", required_argument, nullptr, longOnly + 9},
    {"rpigpio", required_argument, nullptr, longOnly + 10},
    {"rpigpioalive", required_argument, nullptr, longOnly + 11},
    {"list", no_argument, nullptr, 'l'},
    {"mode", required_argument, nullptr, 'm'},
    {"help", no_argument, nullptr, 'h'},
    // Options added since the help's first lines: listed after them.
    {"txlimit", required_argument, nullptr, longOnly + 12},
    {"release", no_argument, nullptr, longOnly + 13},
    {"replaywhole", no_argument, nullptr, longOnly + 14},
    {"overlog", required_argument, nullptr, longOnly + 15},
    {"listen", required_argument, nullptr, longOnly + 16},
    {"cm108", required_argument, nullptr, longOnly + 17},
    {"cm108gpio", required_argument, nullptr, longOnly + 18},
    {"answercallsign", no_argument, nullptr, longOnly + 19},
    {"freedvreporter", required_argument, nullptr, longOnly + 20},
    {"gridsquare", required_argument, nullptr, longOnly + 21},
    {"frequency", required_argument, nullptr, longOnly + 22},
    {"freedvmessage", required_argument, nullptr, longOnly + 23},
    {"overspage", required_argument, nullptr, longOnly + 24},
    {"keepdays", required_argument, nullptr, longOnly + 25},
    {"keepmb", required_argument, nullptr, longOnly + 26},
    {"spokenreport", no_argument, nullptr, longOnly + 27},
    {"freedvplain", no_argument, nullptr, longOnly + 28},
    {"broadcastcallsigns", no_argument, nullptr, longOnly + 29},
    {"broadcastaddress", required_argument, nullptr, longOnly + 30},
    {"identseconds", required_argument, nullptr, longOnly + 31},
    {"spokenident", no_argument, nullptr, longOnly + 32},
    {"version", no_argument, nullptr, longOnly + 33},
    {"httpport", required_argument, nullptr, longOnly + 34},
    {"httpaddress", required_argument, nullptr, longOnly + 35},
    {"quickanswer", no_argument, nullptr, longOnly + 36},
    {"pskreporter", no_argument, nullptr, longOnly + 37},
    {"pskreporterhost", required_argument, nullptr, longOnly + 38},
    {nullptr, 0, nullptr, 0},
};
const int num_opts = 42;

const char *parameterText(const char *name) {
    static const struct {
        const char *name;
        const char *text;
    } texts[] = {
        {"dev", " DeviceNumber (-l --list to list devices)"},
        {"trigger", " textString (used to trigger beacon)"},
        {"txfilename", " wavefile (to use for source audio on tramsmit)"},
        {"callsign", " callsign (returned in text str to tx)"},
        {"samplerate", " sampleRateHz (audio device sample rate)"},
        {"wavefilewritepath", " pathToWaveFiles (path to where wave files are written)"},
        {"statuspagefile", " statusPageFileName (where to write status web page)"},
        {"ip_address", " ipAddressString (where to send Rx to via port 21234)"},
        {"rpigpio", " GPIO (BCM GPIO number on Raspberry Pi for Tx PTT)"},
        {"rpigpioalive", " GPIO (BCM GPIO number on Raspberry Pi for alive blinker)"},
        {"txlimit", " seconds (longest transmission, 0 for no limit)"},
        {"release", " (only release PTT on the -c, -r and --rpigpio given, then exit)"},
        {"replaywhole", " (replay the whole over, not only from the trigger word on)"},
        {"overlog", " csvFileName (one line per over appended: who used the station, how they sounded)"},
        {"listen", " 1600,700C,700D,700E (modes heard at once beside -m, each caller answered in its own)"},
        {"cm108", " hidrawDevice (CM108/CM119 sound card whose HID GPIO keys Tx PTT)"},
        {"cm108gpio", " GPIO (its GPIO line 1-4 for PTT, default 3; negative keys it low)"},
        {"answercallsign", " (a callsign sent as reliable text triggers the beacon as the trigger word does)"},
        {"freedvreporter", " host[:port] (FreeDV Reporter service to spot the station and its callers on, TLS on port 443)"},
        {"gridsquare", " locator (the station's Maidenhead grid square, for FreeDV Reporter)"},
        {"frequency", " hertz (the station's frequency for FreeDV Reporter, else read from the -r rig)"},
        {"freedvmessage", " textString (message beside the station's FreeDV Reporter spot)"},
        {"overspage", " htmlFileName (the operator's page: the last 50 overs, their recordings and an SNR plot)"},
        {"keepdays", " days (recordings older than this are removed after each over, 0 keeps all)"},
        {"keepmb", " megabytes (the oldest recordings are removed after each over beyond this, 0 keeps all)"},
        {"spokenreport", " (the signal report read out in speech before the replay, for every caller to hear)"},
        {"freedvplain", " (FreeDV Reporter without TLS, as on port 80)"},
        {"broadcastcallsigns", " (one UDP datagram per caller heard with a callsign, for logging programs)"},
        {"broadcastaddress", " address[:port] (where --broadcastcallsigns sends, 224.0.0.1:7177)"},
        {"identseconds", " seconds (ident this long after the last transmission, in every mode; replaces -b's ticks)"},
        {"spokenident", " (the callsign read out in speech at the start of each ident)"},
        {"version", " (print the version and exit)"},
        {"httpport", " port (serve the status page, the operator's page and its recordings, read-only, 0 for none)"},
        {"httpaddress", " address (where --httpport listens, 127.0.0.1; 0.0.0.0 or :: for every network)"},
        {"quickanswer", " (answer 1 s after the caller's signal is gone, not after the modem's sync and a 2 s wait)"},
        {"pskreporter", " (spot the callers heard on PSK Reporter, as FreeDV's application does)"},
        {"pskreporterhost", " host[:port] (where --pskreporter sends, report.pskreporter.info:4739)"},
    };
    for (const auto &t : texts)
        if (strcmp(t.name, name) == 0) return t.text;
    return "";
}

void applyLongOption(StationConfig &cfg, const char *name, const char *arg) {
    if (strcmp(name, "dev") == 0) {
        cfg.devNum = atoi(arg);
    } else if (strcmp(name, "trigger") == 0) {
        copyTextSetting(triggerString, sizeof triggerString, arg, name);
    } else if (strcmp(name, "txfilename") == 0) {
        copyTextSetting(cfg.txFileName, sizeof cfg.txFileName, arg, name);
    } else if (strcmp(name, "rxdataname") == 0) {
        copyTextSetting(cfg.rxDataFileName, sizeof cfg.rxDataFileName, arg, name);
    } else if (strcmp(name, "callsign") == 0) {
        copyTextSetting(cfg.callsign, sizeof cfg.callsign, arg, name);
    } else if (strcmp(name, "samplerate") == 0) {
        setCardRate(cfg, arg);
    } else if (strcmp(name, "wavefilewritepath") == 0) {
        // An empty directory is the working directory, as when none is given.
        copyTextSetting(cfg.waveFileWritePath, sizeof cfg.waveFileWritePath, arg[0] ? arg : ".", name);
    } else if (strcmp(name, "statuspagefile") == 0) {
        copyTextSetting(cfg.statusPageFileName, sizeof cfg.statusPageFileName, arg, name);
    } else if (strcmp(name, "ip_address") == 0) {
        setReportAddress(cfg, arg);
    } else if (strcmp(name, "rpigpio") == 0) {
        selectGpioLine(cfg.rpigpio, sizeof cfg.rpigpio, cfg.rpigpioBcm, arg, name);
        prepareGpio(cfg.rpigpio, cfg.rpigpio_path, sizeof cfg.rpigpio_path);
    } else if (strcmp(name, "txlimit") == 0) {
        setTxLimit(cfg, arg);
    } else if (strcmp(name, "release") == 0) {
        cfg.releaseOnly = 1;
    } else if (strcmp(name, "replaywhole") == 0) {
        cfg.replayWhole = 1;
    } else if (strcmp(name, "quickanswer") == 0) {
        cfg.quickAnswer = 1;
    } else if (strcmp(name, "overlog") == 0) {
        copyTextSetting(cfg.overLogFileName, sizeof cfg.overLogFileName, arg, name);
    } else if (strcmp(name, "listen") == 0) {
        setListenModes(cfg, arg);
    } else if (strcmp(name, "cm108") == 0) {
        openCm108Device(cfg, arg);
    } else if (strcmp(name, "cm108gpio") == 0) {
        setCm108Gpio(cfg, arg);
    } else if (strcmp(name, "answercallsign") == 0) {
        callsignTriggers = true;
    } else if (strcmp(name, "freedvreporter") == 0) {
        setReporterAddress(cfg, arg);
    } else if (strcmp(name, "gridsquare") == 0) {
        setGridSquare(cfg, arg);
    } else if (strcmp(name, "frequency") == 0) {
        setFrequency(cfg, arg);
    } else if (strcmp(name, "overspage") == 0) {
        copyTextSetting(cfg.oversPageFileName, sizeof cfg.oversPageFileName, arg, name);
    } else if (strcmp(name, "keepdays") == 0) {
        cfg.keepDays = wholeNumberSetting(arg, name, 36500);
    } else if (strcmp(name, "spokenreport") == 0) {
        cfg.spokenReport = 1;
    } else if (strcmp(name, "keepmb") == 0) {
        cfg.keepMegabytes = wholeNumberSetting(arg, name, 100000000);
    } else if (strcmp(name, "freedvplain") == 0) {
        cfg.reporterPlain = 1;
    } else if (strcmp(name, "broadcastcallsigns") == 0) {
        cfg.broadcastCallsigns = 1;
    } else if (strcmp(name, "broadcastaddress") == 0) {
        setBroadcastAddress(cfg, arg);
    } else if (strcmp(name, "httpport") == 0) {
        setHttpPort(cfg, arg);
    } else if (strcmp(name, "httpaddress") == 0) {
        setHttpAddress(cfg, arg);
    } else if (strcmp(name, "pskreporter") == 0) {
        cfg.pskReporter = 1;
    } else if (strcmp(name, "pskreporterhost") == 0) {
        setPskReporterAddress(cfg, arg);
    } else if (strcmp(name, "freedvmessage") == 0) {
        copyTextSetting(cfg.spotMessage, sizeof cfg.spotMessage, arg, name);
    } else if (strcmp(name, "identseconds") == 0) {
        setIdentSeconds(cfg, arg);
    } else if (strcmp(name, "spokenident") == 0) {
        cfg.spokenIdent = 1;
    } else if (strcmp(name, "version") == 0) {
        refusePendingPort(cfg);
        printf("kestrel %s\n", KESTREL_VERSION);
        exit(0);
    } else if (strcmp(name, "rpigpioalive") == 0) {
        selectGpioLine(cfg.rpigpioalive, sizeof cfg.rpigpioalive, cfg.rpigpioaliveBcm, arg, name);
        prepareGpio(cfg.rpigpioalive, cfg.rpigpioalive_path, sizeof cfg.rpigpioalive_path);
    }
}

}  // namespace

void parseCommandLine(int argc, char **argv, StationConfig &cfg, int &state) {
    optind = 0;  // lets the reader start afresh (and be run more than once)
    for (;;) {
        int option_index = 0;
        int opt = getopt_long(argc, argv, shortOptions, long_options, &option_index);
        if (opt == -1) break;
        if (opt > longOnly) {
            applyLongOption(cfg, long_options[option_index].name, optarg);
            continue;
        }
        switch (opt) {
        case 'h':
            refusePendingPort(cfg);
            printHelp(long_options, num_opts, argv);
        case 'l':
            refusePendingPort(cfg);
            listAudioDevices();
            exit(0);
        case 'v':
            verbose = 1;
            break;
        case 'i':
            cfg.ident_en = 0;
            break;
        case 'b':
            setBeaconInterval(cfg, optarg);
            break;
        case 'c':
            selectCommPort(cfg, optarg);
            break;
        case 'r':
            selectRig(cfg, optarg);
            break;
        case 'u':
            cfg.udp_en = atoi(optarg);
            break;
        case 't':
            strcpy(txtMsg, "tx Test");
            state = STX;
            break;
        case 'm':
            cfg.freedv_mode = selectMode(optarg);
            break;
        case 'f':
            cfg.FECmax = atoi(optarg);
            break;
        case 'q':
            cfg.sq_level = strtof(optarg, nullptr);
            break;
        default:
            // getopt_long has already explained the problem on stderr.
            break;
        }
    }
    // An address no network rig took is a port that could not be opened.
    refusePendingPort(cfg);
    if (cfg.reporterHost[0]) refuseUnreportable(cfg);
    if (cfg.pskReporter) refuseUnnamedReceiver(cfg);
}

void forEachOption(int argc, char **argv, void (*take)(const char *name, const char *arg, void *context),
                   void *context) {
    optind = 0;
    const int wasOpterr = opterr;
    // Options that are wrong are someone else's business here: the caller
    // takes what it can use and the rest is passed over without a word.
    opterr = 0;
    for (;;) {
        int option_index = 0;
        const int opt = getopt_long(argc, argv, shortOptions, long_options, &option_index);
        if (opt == -1) break;
        if (opt > longOnly) {
            take(long_options[option_index].name, optarg, context);
        } else if (opt != '?' && opt != ':') {
            const char letter[2] = {static_cast<char>(opt), '\0'};
            take(letter, optarg, context);
        }
    }
    opterr = wasOpterr;
}

void printHelp(const struct option *options, int count, char **argv) {
    fprintf(stderr,
            "\nKestrel - FreeDV Beacon\nusage: %s [OPTIONS]\n\nOptions:\n"
            "\t-i        (Disable beacon ident)\n"
            "\t-b num    (Enable beacon interval)\n"
            "\t-c        (comm port for Tx or CAT PTT)\n"
            "\t-r        (Hamlib CAT model number [use rigctl -l to see list])\n"
            "\t-l --list (audio devices)\n"
            "\t-m --mode 1600|700C|700D|700E\n"
            "\t-t        (tx on start up, useful for testing)\n"
            "\t-u        (Stop UDP listener)\n"
            "\t-q num    (SQ_LEVEL)\n"
            "\t-f num    (FECmax errors)\n"
            "\t-v        (verbose)\n",
            argv[0]);
    for (int i = 0; i < count - 1; i++) {
        fprintf(stderr, "\t--%s%s\n", options[i].name, parameterText(options[i].name));
    }
    fprintf(stderr, "\t(-b num: the ident follows num + 2 quiet ticks of the main loop, 1.12 s each in 700D, "
                    "1.04 s in 700E and 700C, 1 s in 1600; --identseconds counts seconds)\n");
    // The GPIO lines above name a BCM number; what they take is this.
    fprintf(stderr, "\t(--rpigpio, --rpigpioalive: the sysfs GPIO number, base + BCM number such as 529 for "
                    "BCM 17 on a base of 512; or BCM17 for BCM GPIO 17)\n");
    exit(0);
}
