// Racing a host's addresses for the first TCP connection.
#include "outputs/happyeyeballs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

struct Attempt {
    int fd = -1;
    std::string address;
};

std::string numeric(const sockaddr *sa, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = "";
    getnameinfo(sa, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    return text;
}

// A non-blocking connect under way, or -1 (errno set) when it failed at once.
int startConnect(const std::string &address, int port) {
    addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        close(fd);
        freeaddrinfo(found);
        errno = error;
        return -1;
    }
    freeaddrinfo(found);
    return fd;
}

// The family's addresses, without repeats; the resolver's error, or 0.
int familyAddresses(const std::string &host, int port, int family, std::vector<std::string> &out) {
    addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // Not AI_ADDRCONFIG: it drops IPv4 on a host whose only IPv4 address is
    // loopback; a family the host cannot reach fails at once anyway.
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int failed = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (failed != 0) return failed;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        const std::string text = numeric(a->ai_addr, a->ai_addrlen);
        bool seen = text.empty();
        for (const std::string &s : out) seen = seen || s == text;
        if (!seen) out.push_back(text);
    }
    freeaddrinfo(found);
    return 0;
}

}  // namespace

std::vector<std::string> hostAddresses(const std::string &host, int port, std::string &why) {
    // Each family is asked for on its own, as a dual-stack client asks for
    // AAAA and A records: a resolver asked for both at once may give the
    // first family's alone (a hosts file without "multi on").
    std::vector<std::string> six, four;
    const int sixFailed = familyAddresses(host, port, AF_INET6, six);
    const int fourFailed = familyAddresses(host, port, AF_INET, four);
    std::vector<std::string> order;
    for (size_t i = 0; i < six.size() || i < four.size(); i++) {
        if (i < six.size()) order.push_back(six[i]);
        if (i < four.size()) order.push_back(four[i]);
    }
    if (order.empty())
        why = std::string("the name does not resolve: ") + gai_strerror(fourFailed != 0 ? fourFailed : sixFailed);
    return order;
}

std::string firstAnswering(const std::vector<std::string> &addresses, int port, int staggerMs, int limitMs,
                           const std::atomic<bool> &stop, std::string &why) {
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    const auto deadline = began + std::chrono::milliseconds(limitMs);
    std::vector<Attempt> waiting;
    size_t next = 0;
    auto nextStart = began;
    std::string winner;
    int lastError = 0;
    while (winner.empty() && !stop) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // The next address starts at its time, or at once when every
        // earlier one has failed.
        if (next < addresses.size() && (now >= nextStart || waiting.empty())) {
            Attempt a;
            a.address = addresses[next++];
            a.fd = startConnect(a.address, port);
            if (a.fd >= 0) waiting.push_back(a);
            else lastError = errno;
            nextStart = Clock::now() + std::chrono::milliseconds(staggerMs);
            continue;
        }
        if (waiting.empty()) break;
        std::vector<pollfd> fds;
        for (const Attempt &a : waiting) fds.push_back({a.fd, POLLOUT, 0});
        auto until = next < addresses.size() ? std::min(nextStart, deadline) : deadline;
        // Short waits, so that a stop is seen within a tenth of a second.
        until = std::min(until, Clock::now() + std::chrono::milliseconds(100));
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (poll(fds.data(), fds.size(), static_cast<int>(wait > 0 ? wait : 0)) <= 0) continue;
        std::vector<Attempt> still;
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents == 0) {
                still.push_back(waiting[i]);
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0 && winner.empty()) winner = waiting[i].address;
            else if (error != 0) lastError = error;
            close(waiting[i].fd);
        }
        waiting.swap(still);
    }
    const bool allRefused = lastError != 0 && next == addresses.size() && waiting.empty();
    for (const Attempt &a : waiting) close(a.fd);
    if (winner.empty()) why = allRefused ? strerror(lastError) : "the server did not answer";
    return winner;
}
