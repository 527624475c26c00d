// Listener thread: receives datagrams, obeys only the report host.
#include "outputs/listener.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/globals.h"
#include "base/log.h"
#include "base/loopevents.h"
#include "station.h"
#include "base/visibletext.h"
#include "outputs/netfifo.h"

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
        logLine(logWarning, "udp listener: dropped %lu datagram(s) from hosts other than %s\n", count, allowed);
        count = 0;
        lastLine = now;
        return true;
    }
};

// Network audio from the monitoring host, summed between lines: a stream
// of some 25 datagrams a second must not write a line for each.
struct AudioCount {
    unsigned long datagrams = 0, queued = 0, lost = 0, ends = 0;
    std::chrono::steady_clock::time_point since{};

    void add(NetAudio what, int recvlen) {
        if (datagrams == 0) since = std::chrono::steady_clock::now();
        datagrams++;
        const unsigned long samples = static_cast<unsigned long>(recvlen / 2 - 2);
        if (what == NetAudio::queued) queued += samples;
        else if (what == NetAudio::lost) lost += samples;
        else ends++;
    }

    // Prints the counts when a second has passed since the first datagram
    // they hold (or at once when `idle`); true when it printed.
    bool report(bool idle) {
        if (datagrams == 0 || (!idle && std::chrono::steady_clock::now() - since < std::chrono::seconds(1)))
            return false;
        logLine(logInfo, "udp listener: network audio: %lu datagram(s), %lu samples queued, %lu lost (queue full), "
                        "%lu end(s) of audio\n", datagrams, queued, lost, ends);
        *this = AudioCount();
        return true;
    }
};

void tellLoop(LoopEventKind kind, long long value = 0, long long atMs = 0) {
    LoopEvent event;
    event.kind = kind;
    event.value = value;
    event.atMs = atMs;
    pushLoopEvent(event);
}

}  // namespace

bool isNetworkAudio(const unsigned char *txt, int recvlen) { return recvlen >= 4 && txt[0] == 'A' && txt[1] == 'A'; }

NetAudio handleDatagram(unsigned char *txt, int recvlen) {
    if (isNetworkAudio(txt, recvlen)) {
        // "AA" never begins a command: only the audio test applies.
        const long long heardMs = steadyMilliseconds();
        if (wordAt(txt, 1) < 15) {
            tellLoop(LoopEventKind::netAudio, 0, heardMs);
            return NetAudio::ended;
        }
        static short samples[listenerBufferSize / 2];
        const int count = recvlen / 2 - 2;
        memcpy(samples, txt + 4, static_cast<size_t>(count) * 2);
        const bool queued = nfifoWrite(samples, count) == 0;
        // After the samples: the loop that takes this finds them there.
        tellLoop(LoopEventKind::netAudio, 1, heardMs);
        return queued ? NetAudio::queued : NetAudio::lost;
    }
    if (recvlen >= 1 && recvlen <= 19) {
        txt[recvlen] = '\0';
        const char *text = reinterpret_cast<char *>(txt);
        logLine(logInfo, "txt: %s\n", visibleText(text).c_str());
        if (strcmp(text, "recordany") == 0) {
            tellLoop(LoopEventKind::recordAnyCommand);
            logLine(logInfo, "Next signal to sync will be recorded regardless of txt msg\n");
        }
        if (strcmp(text, "trigger") == 0) {
            tellLoop(LoopEventKind::triggerCommand);
            logLine(logInfo, "Now triggered\n");
        }
    }
    // Two or three bytes (or a failed receive) carry no count field; what an
    // earlier datagram left in the buffer must not be read as one.
    return NetAudio::none;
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
        logLine(logError, "cannot create socket\n");
        return nullptr;
    }
    struct sockaddr_in myaddr;
    memset(&myaddr, 0, sizeof myaddr);
    myaddr.sin_family = AF_INET;
    myaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    myaddr.sin_port = htons(kestrelUdpPort);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&myaddr), sizeof myaddr) < 0) {
        logLine(logError, "bind failed");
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
    AudioCount audio;
    bool announce = true;
    // One byte more than a datagram can fill, for the command's terminator.
    static unsigned char txt[listenerBufferSize + 1];
    while (runListener) {
        if (announce) logLine(logInfo, "udp listener waiting on port %d - send me a command!\n", kestrelUdpPort);
        struct sockaddr_in remaddr {};
        socklen_t addrlen = sizeof remaddr;
        int recvlen = static_cast<int>(recvfrom(fd, txt, listenerBufferSize, 0,
                                                reinterpret_cast<struct sockaddr *>(&remaddr), &addrlen));
        // A wake with nothing received (the second's timeout, or a signal
        // such as a tracer's stop) is no datagram.
        if (recvlen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            const bool saidAudio = audio.report(true);
            announce = dropped.report(allowed, true) || saidAudio;
            continue;
        }
        // Other hosts are not obeyed, and a flood of them must not flood
        // the log either: a count, at most once a second.
        if (recvlen >= 0 && remaddr.sin_addr.s_addr != peer.allowedSender.s_addr) {
            dropped.count++;
            announce = dropped.report(allowed, false);
            audio.report(false);
            continue;
        }
        // The station's own reports come back here when the report host is
        // this machine: they are neither obeyed nor logged.
        if (recvlen >= 0 && isOwnReport(remaddr, peer.reportSocket, reportHostIsLocal)) {
            announce = false;
            continue;
        }
        if (isNetworkAudio(txt, recvlen)) {
            audio.add(handleDatagram(txt, recvlen), recvlen);
            audio.report(false);
            announce = false;
            continue;
        }
        // A command's lines follow what came before it.
        audio.report(true);
        announce = true;
        logLine(logInfo, "received %d bytes\n", recvlen);
        handleDatagram(txt, recvlen);
    }
    close(fd);
    return nullptr;
}

void start_udp_listener_thread(const Station &st) {
    listenerPeer.allowedSender = st.outputs.addr_con.sin_addr;
    listenerPeer.reportSocket = st.outputs.sockfd;
    runListener = 1;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, udp_listener_thread, &listenerPeer) != 0) {
        logLine(logError, "Can't create UDP listener thread\n");
        return;
    }
    pthread_detach(thread);
}
