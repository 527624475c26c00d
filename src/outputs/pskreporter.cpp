// PSK Reporter's IPFIX datagrams and the thread that sends them.
#include "outputs/pskreporter.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.h"

namespace {

constexpr uint16_t ipfixVersion = 0x000A;
constexpr uint16_t receiverTemplate = 0x9992, senderTemplate = 0x9993;
constexpr uint32_t pskEnterprise = 30351;
constexpr uint16_t variableLength = 0xFFFF;
constexpr size_t flushAt = 50;
constexpr auto flushEvery = std::chrono::minutes(5);
constexpr auto stopWait = std::chrono::seconds(2);
// Spots held while the service cannot be reached; the oldest go first.
constexpr size_t queueLimit = 500;

using Bytes = std::vector<unsigned char>;

void put16(Bytes &b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void put32(Bytes &b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

void set16(Bytes &b, size_t at, unsigned v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

// A string field: its length in one byte, then its bytes.
void putText(Bytes &b, const std::string &text) {
    const size_t n = text.size() < 254 ? text.size() : 254;
    b.push_back(static_cast<unsigned char>(n));
    b.insert(b.end(), text.begin(), text.begin() + static_cast<long>(n));
}

void putEnterpriseField(Bytes &b, unsigned element, unsigned length) {
    put16(b, 0x8000 | element);
    put16(b, length);
    put32(b, pskEnterprise);
}

// Starts a set; endSet pads it to four bytes and fills in its length.
size_t beginSet(Bytes &b, unsigned id) {
    const size_t at = b.size();
    put16(b, id);
    put16(b, 0);
    return at;
}

void endSet(Bytes &b, size_t at) {
    while ((b.size() - at) % 4 != 0) b.push_back(0);
    set16(b, at + 2, static_cast<unsigned>(b.size() - at));
}

struct Client {
    std::string host;
    int port = 4739;
    PskReceiver receiver;
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<PskSpot> queue;
    bool stopping = false;
    std::atomic<bool> finished{false};
    bool running = false;
    bool failureSaid = false;
    uint32_t sequence = 0;
    uint32_t domain = 0;
};

Client &client = *new Client;

void send(const std::vector<PskSpot> &spots) {
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(client.port);
    const int failed = getaddrinfo(client.host.c_str(), service.c_str(), &hints, &found);
    bool sent = false;
    const char *why = failed != 0 ? gai_strerror(failed) : "no address";
    if (failed == 0) {
        const Bytes datagram = ipfixDatagram(client.receiver, spots, static_cast<uint32_t>(time(nullptr)),
                                             client.sequence, client.domain);
        for (const addrinfo *a = found; a != nullptr && !sent; a = a->ai_next) {
            const int fd = socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            sent = sendto(fd, datagram.data(), datagram.size(), 0, a->ai_addr, a->ai_addrlen) ==
                   static_cast<ssize_t>(datagram.size());
            if (!sent) why = strerror(errno);
            close(fd);
        }
        freeaddrinfo(found);
    }
    if (sent) {
        client.sequence++;
        client.failureSaid = false;
    } else if (!client.failureSaid) {
        // Once until a datagram goes out again.
        logLine(logWarning, "PSK Reporter: cannot send to %s:%d (%s); its spots are dropped\n", client.host.c_str(),
                client.port, why);
        client.failureSaid = true;
    }
}

void run() {
    auto lastFlush = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> guard(client.lock);
    for (;;) {
        client.wake.wait_until(guard, lastFlush + flushEvery,
                               [] { return client.stopping || client.queue.size() >= flushAt; });
        const bool due = client.stopping || client.queue.size() >= flushAt ||
                         std::chrono::steady_clock::now() >= lastFlush + flushEvery;
        if (!due) continue;
        lastFlush = std::chrono::steady_clock::now();
        while (!client.queue.empty()) {
            std::vector<PskSpot> spots;
            while (!client.queue.empty() && spots.size() < flushAt) {
                spots.push_back(client.queue.front());
                client.queue.pop_front();
            }
            guard.unlock();
            send(spots);
            guard.lock();
            if (!client.stopping && client.queue.size() < flushAt) break;
        }
        if (client.stopping) break;
    }
    client.finished = true;
}

}  // namespace

std::vector<unsigned char> ipfixDatagram(const PskReceiver &receiver, const std::vector<PskSpot> &spots,
                                         uint32_t exportTime, uint32_t sequence, uint32_t domain) {
    Bytes b;
    put16(b, ipfixVersion);
    put16(b, 0);
    put32(b, exportTime);
    put32(b, sequence);
    put32(b, domain);

    // The receiver's options template: callsign, locator, software.
    size_t set = beginSet(b, 3);
    put16(b, receiverTemplate);
    put16(b, 3);
    put16(b, 0);
    for (unsigned element : {2u, 4u, 8u}) putEnterpriseField(b, element, variableLength);
    endSet(b, set);

    // The senders' template: callsign, frequency, SNR, mode, information
    // source, and the time heard.
    set = beginSet(b, 2);
    put16(b, senderTemplate);
    put16(b, 6);
    putEnterpriseField(b, 1, variableLength);
    putEnterpriseField(b, 5, 5);
    putEnterpriseField(b, 6, 1);
    putEnterpriseField(b, 10, variableLength);
    putEnterpriseField(b, 11, 1);
    put16(b, 150);
    put16(b, 4);
    endSet(b, set);

    set = beginSet(b, receiverTemplate);
    putText(b, receiver.callsign);
    putText(b, receiver.locator);
    putText(b, receiver.software);
    endSet(b, set);

    if (!spots.empty()) {
        set = beginSet(b, senderTemplate);
        for (const PskSpot &s : spots) {
            putText(b, s.callsign);
            const unsigned long long hz = static_cast<unsigned long long>(s.frequencyHz);
            for (int shift = 32; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(hz >> shift));
            b.push_back(static_cast<unsigned char>(static_cast<signed char>(s.snr < -128 ? -128 : s.snr > 127 ? 127 : s.snr)));
            putText(b, "FREEDV");
            b.push_back(1);
            put32(b, s.heardAt);
        }
        endSet(b, set);
    }
    set16(b, 2, static_cast<unsigned>(b.size()));
    return b;
}

void startPskReporter(const std::string &host, int port, const PskReceiver &receiver) {
    if (client.running) return;
    client.host = host;
    client.port = port;
    client.receiver = receiver;
    client.stopping = false;
    client.finished = false;
    client.sequence = 0;
    std::mt19937 random(std::random_device{}());
    client.domain = std::uniform_int_distribution<uint32_t>()(random);
    client.running = true;
    client.thread = std::thread(run);
}

void pskReporterHeard(const std::string &callsign, long long frequencyHz, int snr) {
    if (!client.running || callsign.empty() || frequencyHz <= 0) return;
    PskSpot s;
    s.callsign = callsign;
    s.frequencyHz = frequencyHz;
    s.snr = snr;
    s.heardAt = static_cast<uint32_t>(time(nullptr));
    std::lock_guard<std::mutex> guard(client.lock);
    if (client.queue.size() >= queueLimit) client.queue.pop_front();
    client.queue.push_back(s);
    if (client.queue.size() >= flushAt) client.wake.notify_one();
}

void stopPskReporter() {
    if (!client.running) return;
    {
        std::lock_guard<std::mutex> guard(client.lock);
        client.stopping = true;
    }
    client.wake.notify_one();
    // A name server that does not answer holds the thread: it is left to
    // end with the process.
    const auto deadline = std::chrono::steady_clock::now() + stopWait;
    while (!client.finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (client.finished) client.thread.join();
    else client.thread.detach();
    client.running = false;
}
