// FreeDV Reporter settings from the command line.
#include "program/reporteroptions.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "program/config.h"
#include "modem/callsign.h"
#include "base/log.h"

// HOST[:PORT], HOST a name or an address of letters, digits, dots and
// hyphens that fits its field: the host into `host`, the port (or
// `defaultPort`) returned; a text that is none ends the program with one
// line naming the option.
static int hostAndPort(const char *text, char *host, size_t hostSize, long defaultPort, const char *option) {
    const char *colon = strrchr(text, ':');
    const size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    long port = defaultPort;
    bool good = hostLength > 0 && hostLength < hostSize;
    for (size_t i = 0; good && i < hostLength; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        good = isascii(c) && (isalnum(c) || c == '.' || c == '-');
    }
    if (good && colon != nullptr) {
        char *end = nullptr;
        port = strtol(colon + 1, &end, 10);
        good = end != colon + 1 && *end == '\0' && port >= 1 && port <= 65535;
    }
    if (!good) {
        logLine(logError, "%s takes a host name or address, optionally :port, not: %s\n", option, text);
        exit(1);
    }
    snprintf(host, hostSize, "%.*s", static_cast<int>(hostLength), text);
    return static_cast<int>(port);
}

void setReporterAddress(StationConfig &cfg, const char *text) {
    cfg.reporterPort = hostAndPort(text, cfg.reporterHost, sizeof cfg.reporterHost, 443, "--freedvreporter");
}

void setGridSquare(StationConfig &cfg, const char *text) {
    const size_t n = strlen(text);
    bool good = n == 4 || n == 6 || n == 8;
    for (size_t i = 0; good && i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (i) {
        case 0: case 1: good = toupper(c) >= 'A' && toupper(c) <= 'R'; break;
        case 4: case 5: good = toupper(c) >= 'A' && toupper(c) <= 'X'; break;
        default: good = isdigit(c) != 0; break;
        }
    }
    if (!good) {
        logLine(logError, "--gridsquare takes a Maidenhead locator such as JF96 or JF96ab, not: %s\n", text);
        exit(1);
    }
    snprintf(cfg.gridSquare, sizeof cfg.gridSquare, "%s", text);
}

void refuseUnreportable(const StationConfig &cfg) {
    // The service refuses a callsign without a digit and an empty grid square,
    // and would be asked again and again for ever.
    const bool callsignGood = isCallsignText(cfg.callsign);
    const bool gridGood = cfg.gridSquare[0] != '\0';
    if (callsignGood && gridGood) return;
    std::string missing;
    if (!callsignGood)
        missing = std::string("a callsign with letters and a digit (--callsign, not ") + cfg.callsign + ")";
    if (!gridGood) missing += std::string(missing.empty() ? "" : " and ") + "a grid square (--gridsquare)";
    logLine(logError, "--freedvreporter needs %s, else the service refuses the station\n", missing.c_str());
    exit(1);
}

void setBroadcastAddress(StationConfig &cfg, const char *text) {
    const char *colon = strrchr(text, ':');
    const size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    char host[sizeof cfg.broadcastHost] = "";
    long port = 7177;
    in_addr address {};
    bool good = hostLength > 0 && hostLength < sizeof host;
    if (good) {
        snprintf(host, sizeof host, "%.*s", static_cast<int>(hostLength), text);
        good = inet_pton(AF_INET, host, &address) == 1;
    }
    if (good && colon != nullptr) {
        char *end = nullptr;
        port = strtol(colon + 1, &end, 10);
        good = end != colon + 1 && *end == '\0' && port >= 1 && port <= 65535;
    }
    if (!good) {
        logLine(logError, "--broadcastaddress takes an IPv4 address, optionally :port, not: %s\n", text);
        exit(1);
    }
    snprintf(cfg.broadcastHost, sizeof cfg.broadcastHost, "%s", host);
    cfg.broadcastPort = static_cast<int>(port);
    cfg.broadcastCallsigns = 1;
}

void setPskReporterAddress(StationConfig &cfg, const char *text) {
    cfg.pskPort = hostAndPort(text, cfg.pskHost, sizeof cfg.pskHost, 4739, "--pskreporterhost");
    cfg.pskReporter = 1;
}

void refuseUnnamedReceiver(const StationConfig &cfg) {
    if (isCallsignText(cfg.callsign)) return;
    logLine(logError, "--pskreporter needs a callsign with letters and a digit (--callsign, not %s)\n", cfg.callsign);
    exit(1);
}
