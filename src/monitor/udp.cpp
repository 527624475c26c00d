// Socket set-up and sending for kestrel-monitor.
#include "monitor/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "monitor/protocol.h"
#include "monitor/messages.h"

std::string addressText(const struct in_addr &address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

int openMonitorSocket(const struct in_addr &address, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) runtimeError("cannot create a UDP socket: %s", strerror(errno));
    // A station on a fast sound device can deliver an over's speech in a
    // burst; a larger queue keeps it (best effort: the system caps it).
    const int queueBytes = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queueBytes, sizeof queueBytes);
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0)
        runtimeError("cannot listen on %s:%d: %s%s", addressText(address).c_str(), port, strerror(errno),
                     errno == EADDRINUSE ? " (a station's command listener or another monitor holds the port on this"
                                             " host: run kestrel-monitor on the monitoring host, start the station"
                                             " here with -u 0, or only send with --no-listen)"
                                           : "");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void sendToStation(int fd, const struct in_addr &station, const void *data, size_t length) {
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr = station;
    to.sin_port = htons(monitorUdpPort);
    for (int busy = 0;;) {
        const ssize_t sent = sendto(fd, data, length, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        if (sent >= 0) return;
        if (errno == EINTR) continue;
        // The send buffer of a non-blocking socket may be full for a moment.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && ++busy < 1000) {
            usleep(1000);
            continue;
        }
        warning("cannot send to %s:%d: %s", addressText(station).c_str(), monitorUdpPort, strerror(errno));
        return;
    }
}
