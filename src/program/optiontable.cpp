// The option table: every option the station takes, in the order the help
// lists them, with its bounds, its help words and its action. getopt_long's
// table, the help and --release's reading all come from these rows.
#include "program/optiontable.h"

#include <getopt.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/globals.h"
#include "base/log.h"
#include "card/soundcard.h"
#include "keying/gpio.h"
#include "modem/textchannel.h"
#include "program/config.h"
#include "program/keyingoptions.h"
#include "program/optionvalues.h"
#include "program/reporteroptions.h"
#include "station.h"

namespace {

using V = OptionValue;

// A row of a switch or a text, and of a number.
constexpr OptionRow act(const char *name, char letter, V value, const char *usage, const char *summary,
                        const char *parameter, void (*set)(CommandLine &, const char *)) {
    return {name, letter, value, 0, 0, nullptr, usage, summary, parameter, set, nullptr};
}
constexpr OptionRow number(const char *name, char letter, V value, double least, double most, const char *refusal,
                           const char *usage, const char *summary, const char *parameter,
                           void (*setNumber)(CommandLine &, double)) {
    return {name, letter, value, least, most, refusal, usage, summary, parameter, nullptr, setNumber};
}

void text(char *field, size_t capacity, const char *value, const char *name) {
    copyTextSetting(field, capacity, value, name);
}

}  // namespace

// The help lists the letters' lines first, in this order, then every long
// name in this order: the rows of letters alone stand among the long names
// where they keep both orders. Options added later follow --help.
const OptionRow optionRows[] = {
    act(nullptr, 'i', V::none, "-i", "(Disable beacon ident)", nullptr,
        [](CommandLine &l, const char *) { l.cfg.ident_en = 0; }),
    number(nullptr, 'b', V::whole, 1, INT_MAX,
           "takes a number of main-loop ticks from 1 to 2147483647 (a tick is 1.12 s of audio in 700D, 1.04 s in "
           "700E and 700C, 1 s in 1600; --identseconds counts seconds)",
           "-b num", "(Enable beacon interval)", nullptr,
           [](CommandLine &l, double v) { l.cfg.beaconInt = static_cast<int>(v); }),
    act(nullptr, 'c', V::text, "-c", "(comm port for Tx or CAT PTT)", nullptr,
        [](CommandLine &l, const char *v) { selectCommPort(l.cfg, v); }),
    act(nullptr, 'r', V::text, "-r", "(Hamlib CAT model number [use rigctl -l to see list])", nullptr,
        [](CommandLine &l, const char *v) { selectRig(l.cfg, v); }),
    number("dev", 0, V::whole, 0, INT_MAX, "takes a sound device number from -l (0 or more)", nullptr, nullptr,
           " DeviceNumber (-l --list to list devices)",
           [](CommandLine &l, double v) { l.cfg.devNum = static_cast<int>(v); }),
    act("trigger", 0, V::text, nullptr, nullptr, " textString (used to trigger beacon)",
        [](CommandLine &, const char *v) { text(triggerString, sizeof triggerString, v, "trigger"); }),
    act("txfilename", 0, V::text, nullptr, nullptr, " wavefile (to use for source audio on tramsmit)",
        [](CommandLine &l, const char *v) { text(l.cfg.txFileName, sizeof l.cfg.txFileName, v, "txfilename"); }),
    act("rxdataname", 0, V::text, nullptr, nullptr, "",
        [](CommandLine &l, const char *v) {
            text(l.cfg.rxDataFileName, sizeof l.cfg.rxDataFileName, v, "rxdataname");
        }),
    act("callsign", 0, V::text, nullptr, nullptr, " callsign (returned in text str to tx)",
        [](CommandLine &l, const char *v) { text(l.cfg.callsign, sizeof l.cfg.callsign, v, "callsign"); }),
    number("samplerate", 0, V::whole, 8000, 192000, "takes a rate in Hz from 8000 to 192000", nullptr, nullptr,
           " sampleRateHz (audio device sample rate)",
           [](CommandLine &l, double v) { l.cfg.fssc = static_cast<int>(v); }),
    act("wavefilewritepath", 0, V::text, nullptr, nullptr, " pathToWaveFiles (path to where wave files are written)",
        [](CommandLine &l, const char *v) {
            // An empty directory is the working directory, as when none is given.
            text(l.cfg.waveFileWritePath, sizeof l.cfg.waveFileWritePath, v[0] ? v : ".", "wavefilewritepath");
        }),
    act("statuspagefile", 0, V::text, nullptr, nullptr, " statusPageFileName (where to write status web page)",
        [](CommandLine &l, const char *v) {
            text(l.cfg.statusPageFileName, sizeof l.cfg.statusPageFileName, v, "statuspagefile");
        }),
    act("ip_address", 0, V::text, nullptr, nullptr, " ipAddressString (where to send Rx to via port 21234)",
        [](CommandLine &l, const char *v) { setReportAddress(l.cfg, v); }),
    act("rpigpio", 0, V::text, nullptr, nullptr, " GPIO (BCM GPIO number on Raspberry Pi for Tx PTT)",
        [](CommandLine &l, const char *v) {
            selectGpioLine(l.cfg.rpigpio, sizeof l.cfg.rpigpio, l.cfg.rpigpioBcm, v, "rpigpio");
            prepareGpio(l.cfg.rpigpio, l.cfg.rpigpio_path, sizeof l.cfg.rpigpio_path);
        }),
    act("rpigpioalive", 0, V::text, nullptr, nullptr, " GPIO (BCM GPIO number on Raspberry Pi for alive blinker)",
        [](CommandLine &l, const char *v) {
            selectGpioLine(l.cfg.rpigpioalive, sizeof l.cfg.rpigpioalive, l.cfg.rpigpioaliveBcm, v, "rpigpioalive");
            prepareGpio(l.cfg.rpigpioalive, l.cfg.rpigpioalive_path, sizeof l.cfg.rpigpioalive_path);
        }),
    act("list", 'l', V::none, "-l --list", "(audio devices)", "",
        [](CommandLine &l, const char *) {
            refusePendingPort(l.cfg);
            listAudioDevices();
            exit(0);
        }),
    act("mode", 'm', V::text, "-m --mode", "1600|700C|700D|700E", "",
        [](CommandLine &l, const char *v) { l.cfg.freedv_mode = selectMode(v); }),
    act(nullptr, 't', V::none, "-t", "(tx on start up, useful for testing)", nullptr,
        [](CommandLine &l, const char *) {
            l.state = STX;
        }),
    number(nullptr, 'u', V::whole, INT_MIN, INT_MAX, "takes a whole number (0 keeps the UDP command listener off)",
           "-u", "(Stop UDP listener)", nullptr,
           [](CommandLine &l, double v) { l.cfg.udp_en = static_cast<int>(v); }),
    number(nullptr, 'q', V::decimal, -FLT_MAX, FLT_MAX, "takes a squelch threshold in dB, a number such as 0.3 or -2",
           "-q num", "(SQ_LEVEL)", nullptr,
           [](CommandLine &l, double v) { l.cfg.sq_level = static_cast<float>(v); }),
    number(nullptr, 'f', V::whole, INT_MIN, INT_MAX,
           "takes a whole number of bit errors (frames with this many or more are not captured)", "-f num",
           "(FECmax errors)", nullptr, [](CommandLine &l, double v) { l.cfg.FECmax = static_cast<int>(v); }),
    act(nullptr, 'v', V::none, "-v", "(verbose)", nullptr, [](CommandLine &, const char *) { verbose = 1; }),
    act("help", 'h', V::none, nullptr, nullptr, "",
        [](CommandLine &l, const char *) {
            refusePendingPort(l.cfg);
            printHelp(l.argv);
        }),
    number("txlimit", 0, V::decimal, 0, 86400, "needs a number of seconds from 0 (no limit) to 86400", nullptr,
           nullptr, " seconds (longest transmission, 0 for no limit)",
           [](CommandLine &l, double v) { l.cfg.txLimit = static_cast<float>(v); }),
    act("release", 0, V::none, nullptr, nullptr, " (only release PTT on the -c, -r and --rpigpio given, then exit)",
        [](CommandLine &l, const char *) { l.cfg.releaseOnly = 1; }),
    act("replaywhole", 0, V::none, nullptr, nullptr, " (replay the whole over, not only from the trigger word on)",
        [](CommandLine &l, const char *) { l.cfg.replayWhole = 1; }),
    act("overlog", 0, V::text, nullptr, nullptr,
        " csvFileName (one line per over appended: who used the station, how they sounded)",
        [](CommandLine &l, const char *v) { text(l.cfg.overLogFileName, sizeof l.cfg.overLogFileName, v, "overlog"); }),
    act("listen", 0, V::text, nullptr, nullptr,
        " 1600,700C,700D,700E (modes heard at once beside -m, each caller answered in its own)",
        [](CommandLine &l, const char *v) { setListenModes(l.cfg, v); }),
    act("cm108", 0, V::text, nullptr, nullptr, " hidrawDevice (CM108/CM119 sound card whose HID GPIO keys Tx PTT)",
        [](CommandLine &l, const char *v) { openCm108Device(l.cfg, v); }),
    act("cm108gpio", 0, V::text, nullptr, nullptr, " GPIO (its GPIO line 1-4 for PTT, default 3; negative keys it low)",
        [](CommandLine &l, const char *v) { setCm108Gpio(l.cfg, v); }),
    act("answercallsign", 0, V::none, nullptr, nullptr,
        " (a callsign sent as reliable text triggers the beacon as the trigger word does)",
        [](CommandLine &, const char *) { callsignTriggers = true; }),
    act("freedvreporter", 0, V::text, nullptr, nullptr,
        " host[:port] (FreeDV Reporter service to spot the station and its callers on, TLS on port 443)",
        [](CommandLine &l, const char *v) { setReporterAddress(l.cfg, v); }),
    act("gridsquare", 0, V::text, nullptr, nullptr,
        " locator (the station's Maidenhead grid square, for FreeDV Reporter)",
        [](CommandLine &l, const char *v) { setGridSquare(l.cfg, v); }),
    number("frequency", 0, V::whole, 1000, 1e12, "takes the frequency in whole hertz (14236000 for 14.236 MHz)",
           nullptr, nullptr, " hertz (the station's frequency for FreeDV Reporter, else read from the -r rig)",
           [](CommandLine &l, double v) { l.cfg.frequencyHz = static_cast<long long>(v); }),
    act("freedvmessage", 0, V::text, nullptr, nullptr,
        " textString (message beside the station's FreeDV Reporter spot)",
        [](CommandLine &l, const char *v) { text(l.cfg.spotMessage, sizeof l.cfg.spotMessage, v, "freedvmessage"); }),
    act("overspage", 0, V::text, nullptr, nullptr,
        " htmlFileName (the operator's page: the last 50 overs, their recordings and an SNR plot)",
        [](CommandLine &l, const char *v) {
            text(l.cfg.oversPageFileName, sizeof l.cfg.oversPageFileName, v, "overspage");
        }),
    number("keepdays", 0, V::whole, 0, 36500, "takes a whole number from 0 (no limit) to 36500", nullptr, nullptr,
           " days (recordings older than this are removed after each over, 0 keeps all)",
           [](CommandLine &l, double v) { l.cfg.keepDays = static_cast<int>(v); }),
    number("keepmb", 0, V::whole, 0, 100000000, "takes a whole number from 0 (no limit) to 100000000", nullptr,
           nullptr, " megabytes (the oldest recordings are removed after each over beyond this, 0 keeps all)",
           [](CommandLine &l, double v) { l.cfg.keepMegabytes = static_cast<int>(v); }),
    act("spokenreport", 0, V::none, nullptr, nullptr,
        " (the signal report read out in speech before the replay, for every caller to hear)",
        [](CommandLine &l, const char *) { l.cfg.spokenReport = 1; }),
    act("freedvplain", 0, V::none, nullptr, nullptr, " (FreeDV Reporter without TLS, as on port 80)",
        [](CommandLine &l, const char *) { l.cfg.reporterPlain = 1; }),
    act("broadcastcallsigns", 0, V::none, nullptr, nullptr,
        " (one UDP datagram per caller heard with a callsign, for logging programs)",
        [](CommandLine &l, const char *) { l.cfg.broadcastCallsigns = 1; }),
    act("broadcastaddress", 0, V::text, nullptr, nullptr,
        " address[:port] (where --broadcastcallsigns sends, 224.0.0.1:7177)",
        [](CommandLine &l, const char *v) { setBroadcastAddress(l.cfg, v); }),
    number("identseconds", 0, V::whole, 1, 86400, "takes a whole number of seconds from 1 to 86400", nullptr,
           nullptr, " seconds (ident this long after the last transmission, in every mode; replaces -b's ticks)",
           [](CommandLine &l, double v) { l.cfg.identSeconds = static_cast<int>(v); }),
    act("spokenident", 0, V::none, nullptr, nullptr, " (the callsign read out in speech at the start of each ident)",
        [](CommandLine &l, const char *) { l.cfg.spokenIdent = 1; }),
    act("version", 0, V::none, nullptr, nullptr, " (print the version and exit)",
        [](CommandLine &l, const char *) {
            refusePendingPort(l.cfg);
            logOut(logInfo, "kestrel %s\n", KESTREL_VERSION);
            exit(0);
        }),
    number("httpport", 0, V::whole, 0, 65535, "takes a TCP port from 1 to 65535 (0 for no web server)", nullptr,
           nullptr, " port (serve the status page, the operator's page and its recordings, read-only, 0 for none)",
           [](CommandLine &l, double v) { l.cfg.httpPort = static_cast<int>(v); }),
    act("httpaddress", 0, V::text, nullptr, nullptr,
        " address (where --httpport listens, 127.0.0.1; 0.0.0.0 or :: for every network)",
        [](CommandLine &l, const char *v) { setHttpAddress(l.cfg, v); }),
    act("quickanswer", 0, V::none, nullptr, nullptr,
        " (answer 1 s after the caller's signal is gone, not after the modem's sync and a 2 s wait)",
        [](CommandLine &l, const char *) { l.cfg.quickAnswer = 1; }),
    act("pskreporter", 0, V::none, nullptr, nullptr,
        " (spot the callers heard on PSK Reporter, as FreeDV's application does)",
        [](CommandLine &l, const char *) { l.cfg.pskReporter = 1; }),
    act("pskreporterhost", 0, V::text, nullptr, nullptr,
        " host[:port] (where --pskreporter sends, report.pskreporter.info:4739)",
        [](CommandLine &l, const char *v) { setPskReporterAddress(l.cfg, v); }),
};
const size_t optionCount = sizeof optionRows / sizeof optionRows[0];

const char *optionLabel(const OptionRow &row, char (&buffer)[3]) {
    if (row.name != nullptr) return row.name;
    buffer[0] = row.letter;
    buffer[1] = '\0';
    return buffer;
}

namespace {

// Whether text is one number within the row's bounds, and which.
bool readNumber(const OptionRow &row, const char *text, double &value) {
    char *end = nullptr;
    errno = 0;
    if (row.value == V::whole) {
        const long long whole = strtoll(text, &end, 10);
        value = static_cast<double>(whole);
    } else {
        value = strtod(text, &end);
    }
    // NaN is within no bounds.
    return end != text && *end == '\0' && errno != ERANGE && value >= row.least && value <= row.most;
}

}  // namespace

void applyOption(const OptionRow &row, CommandLine &line, const char *text) {
    if (row.setNumber == nullptr) {
        row.set(line, text);
        return;
    }
    double value = 0;
    if (!readNumber(row, text, value)) {
        char letter[3];
        logLine(logError, "%s%s %s, not: %s\n", row.name != nullptr ? "--" : "-", optionLabel(row, letter),
                row.refusal, text);
        exit(1);
    }
    row.setNumber(line, value);
}
