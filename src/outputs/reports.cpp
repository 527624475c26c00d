// The report socket and its three datagrams.
#include "outputs/reports.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "base/globals.h"
#include "station.h"

void openReportSocket(Station &st) {
    memset(&st.addr_con, 0, sizeof st.addr_con);
    st.addr_con.sin_family = AF_INET;
    st.addr_con.sin_port = htons(kestrelUdpPort);
    st.addr_con.sin_addr.s_addr = inet_addr(st.cfg.ipAddressString);
    st.sockfd = socket(AF_INET, SOCK_DGRAM, 0);
}

static void sendReport(const Station &st, const void *payload, size_t length) {
    (void)sendto(st.sockfd, payload, length, 0, reinterpret_cast<const struct sockaddr *>(&st.addr_con),
                 sizeof st.addr_con);
}

void sendSpeechReport(const Station &st, Modem &m) {
    // Byte order as the samples lie in memory: the station and its
    // monitoring host are both little-endian.
    memcpy(&m.speech_out[0], "AA", 2);
    m.speech_out[1] = static_cast<short>(m.nout);
    sendReport(st, m.speech_out.data(), (static_cast<size_t>(m.nout) + 2) * 2);
}

void sendFinishedReport(const Station &st, ReportKind kind) {
    char finished[16] = {};
    finished[0] = 'A';
    finished[1] = static_cast<char>(kind);
    sendReport(st, finished, sizeof finished);
}
