// The command line: options, their immediate actions, the help text and the
// start-up summary.
#include "program/config.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/globals.h"
#include "program/reporteroptions.h"
#include "outputs/spots.h"
#include "station.h"
#include "keying/cm108.h"
#include "keying/gpio.h"
#include "keying/hamlib.h"
#include "keying/keying.h"
#include "keying/serial.h"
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
    {nullptr, 0, nullptr, 0},
};
const int num_opts = 34;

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
    };
    for (const auto &t : texts)
        if (strcmp(t.name, name) == 0) return t.text;
    return "";
}

void setListenModes(StationConfig &cfg, const char *text) {
    cfg.listenCount = 0;
    std::string list = text;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const int mode = modeNumber(name.c_str());
        if (mode < 0) {
            fprintf(stderr, "--listen takes modes from 1600, 700C, 700D and 700E, separated by commas, not: %s\n",
                    text);
            exit(1);
        }
        bool listed = false;
        for (int i = 0; i < cfg.listenCount; i++) listed = listed || cfg.listenModes[i] == mode;
        if (!listed) cfg.listenModes[cfg.listenCount++] = mode;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

int selectMode(const char *name) {
    const int mode = modeNumber(name);
    if (mode < 0) {
        fprintf(stderr, "Unknown mode: %s\n", name);
        exit(1);
    }
    if (mode == FREEDV_MODE_700C) {
        fprintf(stderr,
                "700C doesn't support text, so there is no trigger word.  So we just record the "
                "received file every time we get sync");
        recordAny = 1;
    }
    return mode;
}

bool networkAddressPending = false;

bool looksLikeNetworkAddress(const char *text) { return text[0] != '/' && strchr(text, ':') != nullptr; }

// rigctld (model 2), flrig and the like: Hamlib reaches them at host:port.
bool isNetworkRig(rig_model_t model) {
    // the model's capabilities are known once its backend is loaded
    rig_check_backend(model);
    const struct rig_caps *caps = rig_get_caps(model);
    return caps != nullptr && (caps->port_type == RIG_PORT_NETWORK || caps->port_type == RIG_PORT_UDP_NETWORK);
}

void refuseUnopenedPort(const StationConfig &cfg) {
    fprintf(stderr, "Can't open comm port: %s\n", cfg.commport);
    keyingStepFailed();
}

void selectRig(StationConfig &cfg, const char *arg) {
    myrig_model = static_cast<rig_model_t>(atoi(arg));
    const bool network = myrig_model != 0 && cfg.commport[0] && isNetworkRig(myrig_model);
    if (networkAddressPending && !network) {
        networkAddressPending = false;
        refuseUnopenedPort(cfg);
        return;
    }
    if (releaseEveryMeans && myrig_model != 0 && com_handle == -1 && !network) {
        // The port's own failure has been said; the rig behind it is out of reach.
        fprintf(stderr, "Kestrel: Hamlib rig %d not released: no open port\n", static_cast<int>(myrig_model));
        keyingStepFailed();
        return;
    }
    if (myrig_model == 0 || (com_handle == -1 && !network)) {
        fprintf(stderr, "Rig Hamlib model numbers found use rigctl -l to see list\n");
        exit(1);
    }
    networkAddressPending = false;
    // The rig's own port, a device or an address, is Hamlib's to open.
    if (com_handle != -1) closeComPort();
    fprintf(stderr, "Kestrel: Opening Hamlib with model %d\n", static_cast<int>(myrig_model));
    if (hamlib_init(myrig_model, cfg.commport) != 0) {
        fprintf(stderr, "Hamlib failed to initilise: [use rigctl -l to see list]\n");
        keyingStepFailed();
        // A release run goes on without the rig that did not open.
        if (my_rig != nullptr) rig_cleanup(my_rig);
        my_rig = nullptr;
    }
}

void setReportAddress(StationConfig &cfg, const char *text) {
    copyTextSetting(cfg.ipAddressString, sizeof cfg.ipAddressString, text, "ip_address");
    // A destination that is not a dotted IPv4 address would send every report
    // nowhere and leave the listener accepting no host.
    struct in_addr parsed {};
    if (inet_pton(AF_INET, text, &parsed) != 1) {
        fprintf(stderr, "--ip_address needs a dotted IPv4 address such as 127.0.0.1, not: %s\n", text);
        exit(1);
    }
}

void openCm108Device(StationConfig &cfg, const char *path) {
    copyTextSetting(cfg.cm108, sizeof cfg.cm108, path, "cm108");
    if (!openCm108(cfg.cm108)) {
        fprintf(stderr, "\nProblem opening %s\n", cfg.cm108);
        keyingStepFailed();
    }
}

void setCm108Gpio(StationConfig &cfg, const char *text) {
    char *end = nullptr;
    const long line = strtol(text, &end, 10);
    if (end == text || *end != '\0' || line == 0 || line < -4 || line > 4) {
        fprintf(stderr, "--cm108gpio takes a GPIO line from 1 to 4 (-1 to -4 to key it low), not: %s\n", text);
        exit(1);
    }
    cfg.cm108Gpio = static_cast<int>(line);
}

int wholeNumberSetting(const char *text, const char *optionName, long most) {
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > most) {
        fprintf(stderr, "--%s takes a whole number from 0 (no limit) to %ld, not: %s\n", optionName, most, text);
        exit(1);
    }
    return static_cast<int>(value);
}

void setTxLimit(StationConfig &cfg, const char *text) {
    char *end = nullptr;
    const double seconds = strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds >= 0.0) || seconds > 86400.0) {
        fprintf(stderr, "--txlimit needs a number of seconds from 0 (no limit) to 86400, not: %s\n", text);
        exit(1);
    }
    cfg.txLimit = static_cast<float>(seconds);
}

// Ticks between idents: below one the ident would go out every tick, so
// nothing short of a whole number from 1 is taken.
void setBeaconInterval(StationConfig &cfg, const char *text) {
    char *end = nullptr;
    errno = 0;
    const long ticks = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || ticks < 1 || ticks > INT_MAX) {
        fprintf(stderr, "-b takes a number of one-second ticks from 1 to %d, not: %s\n", INT_MAX, text);
        exit(1);
    }
    cfg.beaconInt = static_cast<int>(ticks);
}

// Rates a sound card can run at; anything else would size the blocks for a
// card that does not exist (gigabytes for the largest int).
void setCardRate(StationConfig &cfg, const char *text) {
    char *end = nullptr;
    const long rate = strtol(text, &end, 10);
    if (end == text || *end != '\0' || rate < 8000 || rate > 192000) {
        fprintf(stderr, "--samplerate takes a rate in Hz from 8000 to 192000, not: %s\n", text);
        exit(1);
    }
    cfg.fssc = static_cast<int>(rate);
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
        copyTextSetting(cfg.rpigpio, sizeof cfg.rpigpio, arg, name);
        prepareGpio(cfg.rpigpio, cfg.rpigpio_path, sizeof cfg.rpigpio_path);
    } else if (strcmp(name, "txlimit") == 0) {
        setTxLimit(cfg, arg);
    } else if (strcmp(name, "release") == 0) {
        cfg.releaseOnly = 1;
    } else if (strcmp(name, "replaywhole") == 0) {
        cfg.replayWhole = 1;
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
    } else if (strcmp(name, "freedvmessage") == 0) {
        copyTextSetting(cfg.spotMessage, sizeof cfg.spotMessage, arg, name);
    } else if (strcmp(name, "rpigpioalive") == 0) {
        copyTextSetting(cfg.rpigpioalive, sizeof cfg.rpigpioalive, arg, name);
        prepareGpio(cfg.rpigpioalive, cfg.rpigpioalive_path, sizeof cfg.rpigpioalive_path);
    }
}

}  // namespace

void copyTextSetting(char *field, size_t capacity, const char *text, const char *optionName) {
    if (strlen(text) >= capacity) {
        fprintf(stderr, "%s%s takes at most %zu characters: %s\n", optionName[1] ? "--" : "-",
                optionName, capacity - 1, text);
        exit(1);
    }
    strcpy(field, text);
}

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
            if (networkAddressPending) refuseUnopenedPort(cfg);
            printHelp(long_options, num_opts, argv);
        case 'l':
            if (networkAddressPending) refuseUnopenedPort(cfg);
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
            copyTextSetting(cfg.commport, sizeof cfg.commport, optarg, "c");
            networkAddressPending = false;
            if (openComPort(cfg.commport) != 0) {
                // host:port is no device: it waits for an -r that names a
                // rig reached over the network (rigctld, flrig).
                if (looksLikeNetworkAddress(cfg.commport)) {
                    networkAddressPending = true;
                    break;
                }
                fprintf(stderr, "Can't open comm port: %s\n", cfg.commport);
                keyingStepFailed();
            }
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
    if (networkAddressPending) {
        networkAddressPending = false;
        refuseUnopenedPort(cfg);
    }
    if (cfg.reporterHost[0]) refuseUnreportable(cfg);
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
    exit(0);
}

// Why a directory cannot take new files, or nullptr when it can.
static const char *unwritableDirectory(const char *dir) {
    struct stat info {};
    if (stat(dir, &info) != 0) return strerror(errno);
    if (!S_ISDIR(info.st_mode)) return strerror(ENOTDIR);
    if (access(dir, W_OK | X_OK) != 0) return strerror(errno);
    return nullptr;
}

void warnUnwritableOutputs(const StationConfig &cfg) {
    if (cfg.statusPageFileName[0]) {
        // The page is written beside itself and renamed over: its directory
        // must take new files, and the name must not be a directory.
        std::string copy = cfg.statusPageFileName;
        const char *why = unwritableDirectory(dirname(&copy[0]));
        struct stat info {};
        if (why == nullptr && stat(cfg.statusPageFileName, &info) == 0 && S_ISDIR(info.st_mode))
            why = strerror(EISDIR);
        if (why != nullptr)
            fprintf(stderr, "Warning: status page %s cannot be written (%s)\n", cfg.statusPageFileName, why);
    }
    const char *why = unwritableDirectory(cfg.waveFileWritePath);
    if (why != nullptr)
        fprintf(stderr, "Warning: recording directory %s cannot be written (%s)\n", cfg.waveFileWritePath, why);
}

void printStartupSummary(const StationConfig &cfg) {
    fprintf(stderr, "\nCtrl-C to exit\n");
    fprintf(stderr, "freedv_mode: %d\n", cfg.freedv_mode);
    fprintf(stderr, "trigger string: %s\ntxFileName: %s bInt: %d en: %d\n", triggerString,
            cfg.txFileName, cfg.beaconInt, cfg.ident_en);
    fprintf(stderr, "PortAudio devNum: %d\nsamplerate: %d\n", cfg.devNum, cfg.fssc);
    fprintf(stderr, "WaveFileWritePath: %s\n", cfg.waveFileWritePath);
    fprintf(stderr, "statusPageFile: %s\n", cfg.statusPageFileName);
    fprintf(stderr, "ip_address: %s\n", cfg.ipAddressString);
    if (com_handle != -1) fprintf(stderr, "Comm Port for PTT: %s\n", cfg.commport);
    if (cfg.rpigpio[0]) fprintf(stderr, "Raspberry Pi BCM GPIO for PTT: %s\n", cfg.rpigpio);
    if (cm108_handle != -1) fprintf(stderr, "CM108 HID GPIO for PTT: %s line %d\n", cfg.cm108, cfg.cm108Gpio);
    if (cfg.rpigpioalive[0])
        fprintf(stderr, "Raspberry Pi BCM GPIO for Alive Indicator: %s\n", cfg.rpigpioalive);
    if (cfg.txLimit > 0.0f) fprintf(stderr, "Transmit time limit: %.1f s\n", cfg.txLimit);
    if (cfg.replayWhole) fprintf(stderr, "Replay: the whole over\n");
    if (cfg.overLogFileName[0]) fprintf(stderr, "Over log: %s\n", cfg.overLogFileName);
    if (cfg.reporterHost[0])
        fprintf(stderr, "FreeDV Reporter: %s:%d%s\n", cfg.reporterHost, cfg.reporterPort,
                reporterUsesTls(cfg) ? " (TLS)" : "");
    if (cfg.broadcastCallsigns)
        fprintf(stderr, "Callsign broadcast: %s:%d\n", cfg.broadcastHost, cfg.broadcastPort);
    if (cfg.oversPageFileName[0]) fprintf(stderr, "Overs page: %s\n", cfg.oversPageFileName);
    if (cfg.keepDays > 0 || cfg.keepMegabytes > 0)
        fprintf(stderr, "Recording budget: %d days, %d MB (0: no limit)\n", cfg.keepDays, cfg.keepMegabytes);
}

void printListenedModes(const Station &st) {
    if (st.modems.size() < 2) return;
    fprintf(stderr, "Listening in:");
    for (const Modem &m : st.modems) fprintf(stderr, " %s", modeName(m.mode));
    fprintf(stderr, " (answers in the caller's mode, idents in %s)\n", modeName(st.modems[0].mode));
}
