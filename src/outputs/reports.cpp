// The report socket and its three datagrams.
#include "outputs/reports.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "base/globals.h"
#include "modem/modem.h"

void openReportSocket(OutputState &out, const StationConfig &cfg) {
    memset(&out.addr_con, 0, sizeof out.addr_con);
    out.addr_con.sin_family = AF_INET;
    out.addr_con.sin_port = htons(kestrelUdpPort);
    out.addr_con.sin_addr.s_addr = inet_addr(cfg.ipAddressString);
    out.sockfd = socket(AF_INET, SOCK_DGRAM, 0);
}

static void sendReport(const OutputState &out, const void *payload, size_t length) {
    (void)sendto(out.sockfd, payload, length, 0, reinterpret_cast<const struct sockaddr *>(&out.addr_con),
                 sizeof out.addr_con);
}

void sendSpeechReport(const OutputState &out, Modem &m) {
    // Byte order as the samples lie in memory: the station and its
    // monitoring host are both little-endian.
    memcpy(&m.speech_out[0], "AA", 2);
    m.speech_out[1] = static_cast<short>(m.nout);
    sendReport(out, m.speech_out.data(), (static_cast<size_t>(m.nout) + 2) * 2);
}

void sendFinishedReport(const OutputState &out, ReportKind kind) {
    char finished[16] = {};
    finished[0] = 'A';
    finished[1] = static_cast<char>(kind);
    sendReport(out, finished, sizeof finished);
}
