// One option's value, checked and stored: the modes, the report address,
// whole numbers, the transmit limit, the ident interval, the card rate and
// text fields. A value that does not fit ends the process with one line that
// names the option.
#include "program/optionvalues.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/globals.h"
#include "modem/modem.h"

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
        fprintf(stderr,
                "-b takes a number of main-loop ticks from 1 to %d (a tick is 1.12 s of audio in 700D, 1.04 s in "
                "700E and 700C, 1 s in 1600; --identseconds counts seconds), not: %s\n",
                INT_MAX, text);
        exit(1);
    }
    cfg.beaconInt = static_cast<int>(ticks);
}

// Seconds of audio between idents: a whole number, up to a day.
void setIdentSeconds(StationConfig &cfg, const char *text) {
    char *end = nullptr;
    const long seconds = strtol(text, &end, 10);
    if (end == text || *end != '\0' || seconds < 1 || seconds > 86400) {
        fprintf(stderr, "--identseconds takes a whole number of seconds from 1 to 86400, not: %s\n", text);
        exit(1);
    }
    cfg.identSeconds = static_cast<int>(seconds);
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

void copyTextSetting(char *field, size_t capacity, const char *text, const char *optionName) {
    if (strlen(text) >= capacity) {
        fprintf(stderr, "%s%s takes at most %zu characters: %s\n", optionName[1] ? "--" : "-",
                optionName, capacity - 1, text);
        exit(1);
    }
    strcpy(field, text);
}

void setHttpPort(StationConfig &cfg, const char *text) {
    char *end = nullptr;
    const long port = strtol(text, &end, 10);
    if (end == text || *end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "--httpport takes a TCP port from 1 to 65535 (0 for no web server), not: %s\n", text);
        exit(1);
    }
    cfg.httpPort = static_cast<int>(port);
}

void setHttpAddress(StationConfig &cfg, const char *text) {
    in6_addr any6 {};
    in_addr any4 {};
    if (strlen(text) >= sizeof cfg.httpAddress ||
        (inet_pton(AF_INET, text, &any4) != 1 && inet_pton(AF_INET6, text, &any6) != 1)) {
        fprintf(stderr, "--httpaddress takes an IPv4 or IPv6 address of this machine, not: %s\n", text);
        exit(1);
    }
    snprintf(cfg.httpAddress, sizeof cfg.httpAddress, "%s", text);
}
