// The callsign datagrams: sent without waiting, one per over heard.
#include "outputs/callsignbroadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "outputs/reporter.h"
#include "base/log.h"

namespace {

// Keeps one UDP socket and one destination for the process: opening fills both, each send reads
// them, and closing puts the descriptor back to -1, which turns later sends into no-ops. Sending
// returns nothing to its caller; a failed send shows only as one line on stderr per opening.
int broadcastSocket = -1;
sockaddr_in destination {};
bool failureSaid = false;

}  // namespace

bool openCallsignBroadcast(const char *host, int port) {
    destination = sockaddr_in {};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &destination.sin_addr) != 1) return false;
    broadcastSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (broadcastSocket < 0) {
        logLine(logError, "Callsign broadcast: no socket (%s); none is sent\n", strerror(errno));
        return false;
    }
    const unsigned char ttl = 1;
    setsockopt(broadcastSocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    failureSaid = false;
    return true;
}

void closeCallsignBroadcast() {
    if (broadcastSocket >= 0) close(broadcastSocket);
    broadcastSocket = -1;
}

void broadcastCallsign(const std::string &callsign, const std::string &mode, long snr, long long hz,
                       const std::string &sideband) {
    if (broadcastSocket < 0 || callsign.empty()) return;
    char stamp[32];
    const time_t now = time(nullptr);
    tm utc {};
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string json = std::string("{\"type\":\"fdv_callsign\",\"version\":1,\"timestamp\":\"") + stamp +
                             "\",\"callsign\":" + jsonString(callsign) + ",\"mode\":" + jsonString(mode) +
                             ",\"snr\":" + std::to_string(snr) +
                             ",\"frequency_hz\":" + std::to_string(hz > 0 ? hz : 0) +
                             ",\"sideband\":" + jsonString(sideband) + "}";
    if (sendto(broadcastSocket, json.data(), json.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&destination),
               sizeof destination) < 0 &&
        !failureSaid) {
        // Once: a network without a route for it stays so.
        logLine(logWarning, "Callsign broadcast: cannot send (%s)\n", strerror(errno));
        failureSaid = true;
    }
}
