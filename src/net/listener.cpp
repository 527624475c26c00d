// Listener thread: receives datagrams, obeys only the report host.
#include "net/listener.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "control/globals.h"
#include "control/station.h"
#include "modem/netfifo.h"

namespace {

constexpr int listenerBufferSize = 2048;
ListenerPeer listenerPeer;

int16_t wordAt(const unsigned char *txt, int index) {
    int16_t w;
    memcpy(&w, txt + 2 * index, sizeof w);
    return w;
}

// True when datagrams to `host` leave this machine with `host` itself as
// their source address, i.e. the host is this machine.
bool isThisMachine(struct in_addr host) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    struct sockaddr_in dest {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(kestrelUdpPort);
    dest.sin_addr = host;
    struct sockaddr_in src {};
    socklen_t len = sizeof src;
    const bool same = connect(fd, reinterpret_cast<struct sockaddr *>(&dest), sizeof dest) == 0 &&
                      getsockname(fd, reinterpret_cast<struct sockaddr *>(&src), &len) == 0 &&
                      src.sin_addr.s_addr == host.s_addr;
    close(fd);
    return same;
}

// Datagrams from hosts other than the monitoring host, summed between lines.
struct DroppedCount {
    unsigned long count = 0;
    std::chrono::steady_clock::time_point lastLine{};

    // Prints the count when there is one and a second has passed since the
    // last line (or at once when `idle`); true when it printed.
    bool report(const char *allowed, bool idle) {
        const auto now = std::chrono::steady_clock::now();
        if (count == 0 || (!idle && now - lastLine < std::chrono::seconds(1))) return false;
        fprintf(stderr, "udp listener: dropped %lu datagram(s) from hosts other than %s\n", count, allowed);
        count = 0;
        lastLine = now;
        return true;
    }
};

}  // namespace

void handleDatagram(unsigned char *txt, int recvlen) {
    if (recvlen >= 1 && recvlen <= 19) {
        txt[recvlen] = '\0';
        fprintf(stderr, "txt: %s\n", reinterpret_cast<char *>(txt));
        if (strcmp(reinterpret_cast<char *>(txt), "recordany") == 0) {
            recordAny = 1;
            fprintf(stderr, "Next signal to sync will be recorded regardless of txt msg\n");
        }
        if (strcmp(reinterpret_cast<char *>(txt), "trigger") == 0) {
            triggered = 1;
            fprintf(stderr, "Now triggered\n");
        }
    }
    // Two or three bytes (or a failed receive) carry no count field; what an
    // earlier datagram left in the buffer must not be read as one.
    if (recvlen < 4) return;
    if (txt[0] != 'A' || txt[1] != 'A') return;
    netAudioHeardMs = steadyMilliseconds();
    if (wordAt(txt, 1) >= 15) {
        static short samples[listenerBufferSize / 2];
        const int count = recvlen / 2 - 2;
        memcpy(samples, txt + 4, static_cast<size_t>(count) * 2);
        nfifoWrite(samples, count);
        txFromNet = 1;
    } else {
        txFromNet = 0;
    }
}

bool isOwnReport(const struct sockaddr_in &from, int reportSocket, bool reportHostIsLocal) {
    struct sockaddr_in own {};
    socklen_t len = sizeof own;
    if (reportSocket < 0 || getsockname(reportSocket, reinterpret_cast<struct sockaddr *>(&own), &len) != 0)
        return false;
    // The report socket is unbound: it has a port once it has sent, and its
    // address is the wildcard unless the kernel says otherwise.
    if (own.sin_port == 0 || own.sin_port != from.sin_port) return false;
    if (own.sin_addr.s_addr != htonl(INADDR_ANY)) return own.sin_addr.s_addr == from.sin_addr.s_addr;
    // A wildcard says nothing about the address. Reports can only come back
    // here when the report host is this machine; a monitoring host elsewhere
    // may send from any port number, the reports' one included.
    return reportHostIsLocal;
}

void *udp_listener_thread(void *arg) {
    const ListenerPeer peer = *static_cast<const ListenerPeer *>(arg);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fprintf(stderr, "cannot create socket\n");
        return nullptr;
    }
    struct sockaddr_in myaddr;
    memset(&myaddr, 0, sizeof myaddr);
    myaddr.sin_family = AF_INET;
    myaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    myaddr.sin_port = htons(kestrelUdpPort);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&myaddr), sizeof myaddr) < 0) {
        fprintf(stderr, "bind failed");
        close(fd);
        return nullptr;
    }

    // The report host is fixed for the run, so where it is is asked once.
    const bool reportHostIsLocal = isThisMachine(peer.allowedSender);
    // Wakes once a second when nothing arrives, to count what was dropped.
    struct timeval wake {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    char allowed[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.allowedSender, allowed, sizeof allowed);
    DroppedCount dropped;
    bool announce = true;
    // One byte more than a datagram can fill, for the command's terminator.
    static unsigned char txt[listenerBufferSize + 1];
    while (runListener) {
        if (announce) fprintf(stderr, "udp listener waiting on port %d - send me a command!\n", kestrelUdpPort);
        struct sockaddr_in remaddr {};
        socklen_t addrlen = sizeof remaddr;
        int recvlen = static_cast<int>(recvfrom(fd, txt, listenerBufferSize, 0,
                                                reinterpret_cast<struct sockaddr *>(&remaddr), &addrlen));
        if (recvlen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            announce = dropped.report(allowed, true);
            continue;
        }
        // Other hosts are not obeyed, and a flood of them must not flood
        // the log either: a count, at most once a second.
        if (recvlen >= 0 && remaddr.sin_addr.s_addr != peer.allowedSender.s_addr) {
            dropped.count++;
            announce = dropped.report(allowed, false);
            continue;
        }
        announce = true;
        fprintf(stderr, "received %d bytes\n", recvlen);
        if (remaddr.sin_addr.s_addr != peer.allowedSender.s_addr) continue;
        if (isOwnReport(remaddr, peer.reportSocket, reportHostIsLocal)) continue;
        handleDatagram(txt, recvlen);
    }
    close(fd);
    return nullptr;
}

void start_udp_listener_thread(const Station &st) {
    listenerPeer.allowedSender = st.addr_con.sin_addr;
    listenerPeer.reportSocket = st.sockfd;
    runListener = 1;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, udp_listener_thread, &listenerPeer) != 0) {
        fprintf(stderr, "Can't create UDP listener thread\n");
        return;
    }
    pthread_detach(thread);
}
