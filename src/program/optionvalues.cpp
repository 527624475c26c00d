// The values of options that the option table's bounds do not check: the
// modes, the report and web server addresses and text fields. A value that
// does not fit ends the process with one line that names the option.
#include "program/optionvalues.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/globals.h"
#include "base/log.h"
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
            logLine(logError, "--listen takes modes from 1600, 700C, 700D and 700E, separated by commas, not: %s\n",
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
        logLine(logError, "Unknown mode: %s\n", name);
        exit(1);
    }
    if (mode == FREEDV_MODE_700C) {
        logLine(logInfo,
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
        logLine(logError, "--ip_address needs a dotted IPv4 address such as 127.0.0.1, not: %s\n", text);
        exit(1);
    }
}

void copyTextSetting(char *field, size_t capacity, const char *text, const char *optionName) {
    if (strlen(text) >= capacity) {
        logLine(logError, "%s%s takes at most %zu characters: %s\n", optionName[1] ? "--" : "-",
                optionName, capacity - 1, text);
        exit(1);
    }
    strcpy(field, text);
}

void setHttpAddress(StationConfig &cfg, const char *text) {
    in6_addr any6 {};
    in_addr any4 {};
    if (strlen(text) >= sizeof cfg.httpAddress ||
        (inet_pton(AF_INET, text, &any4) != 1 && inet_pton(AF_INET6, text, &any6) != 1)) {
        logLine(logError, "--httpaddress takes an IPv4 or IPv6 address of this machine, not: %s\n", text);
        exit(1);
    }
    snprintf(cfg.httpAddress, sizeof cfg.httpAddress, "%s", text);
}
