// The pages' web server on libmicrohttpd.
#include "outputs/webserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/settings.h"

namespace {

// A phone or two, a desktop and what they open at once; more wait for a
// free place (the kernel's backlog) or are refused.
constexpr unsigned maxConnections = 64;
constexpr unsigned maxPerAddress = 16;
// A client that sends nothing for this long is dropped (slow clients hold
// a place, not a thread).
constexpr unsigned idleSeconds = 10;
// Request line and headers together: a phone's are under 2 KB.
constexpr size_t connectionMemory = 16 * 1024;

MHD_Daemon *server = nullptr;
std::string recordingsDir;

// What the main thread published: swapped whole under the lock, copied out
// by the server, so the lock is held for a pointer's copy and no longer.
struct Published {
    std::shared_ptr<const std::string> status, overs;
    std::shared_ptr<const std::vector<std::string>> recordings;
};
std::mutex publishedLock;
Published published;

const char pageSecurity[] =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; media-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

MHD_Result answer(MHD_Connection *connection, unsigned status, MHD_Response *response, const char *type) {
    if (response == nullptr) return MHD_NO;
    if (type != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result plain(MHD_Connection *connection, unsigned status, const char *text) {
    MHD_Response *r = MHD_create_response_from_buffer(strlen(text), const_cast<char *>(text), MHD_RESPMEM_PERSISTENT);
    if (r != nullptr && status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return answer(connection, status, r, "text/plain; charset=utf-8");
}

MHD_Result page(MHD_Connection *connection, const std::shared_ptr<const std::string> &text) {
    if (!text) return plain(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Not written yet: try again in a second.\n");
    MHD_Response *r = MHD_create_response_from_buffer(text->size(), const_cast<char *>(text->data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r != nullptr) MHD_add_response_header(r, "Content-Security-Policy", pageSecurity);
    return answer(connection, MHD_HTTP_OK, r, "text/html; charset=utf-8");
}

const char *typeOf(const std::string &name) {
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    if (ext == ".wav") return "audio/wav";
    if (ext == ".png") return "image/png";
    return "application/octet-stream";
}

// A recording the operator's page links to, opened without following a
// link planted in its place; only a plain file with no other name.
MHD_Result recording(MHD_Connection *connection, const std::string &name,
                     const std::shared_ptr<const std::vector<std::string>> &allowed) {
    if (!allowed || std::find(allowed->begin(), allowed->end(), name) == allowed->end())
        return plain(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    const int dir = open(recordingsDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return plain(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        if (fd >= 0) close(fd);
        return plain(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
    }
    MHD_Response *r = MHD_create_response_from_fd64(static_cast<uint64_t>(info.st_size), fd);
    if (r == nullptr) close(fd);
    return answer(connection, MHD_HTTP_OK, r, typeOf(name));
}

MHD_Result request(void *, MHD_Connection *connection, const char *url, const char *method, const char *,
                   const char *, size_t *uploadSize, void **state) {
    // The first call is for the headers alone: another method is refused
    // before its body is read, and a GET with a body is dropped.
    static int seen;
    if (*state == nullptr) {
        *state = &seen;
        if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return plain(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD.\n");
        return MHD_YES;
    }
    if (*uploadSize != 0) return MHD_NO;
    Published now;
    {
        std::lock_guard<std::mutex> guard(publishedLock);
        now = published;
    }
    // The URL as it was sent, its escapes left as they are (see keepEscapes):
    // a name is compared whole with those the page links to, which need no
    // escape, so no escaped dot, slash or NUL reaches the file system.
    const std::string path = url;
    if (path == "/" || path == "/index.html") return page(connection, now.status);
    if (path == "/overs.html") return page(connection, now.overs);
    static const std::string prefix = "/recordings/";
    if (path.compare(0, prefix.size(), prefix) == 0) return recording(connection, path.substr(prefix.size()), now.recordings);
    return plain(connection, MHD_HTTP_NOT_FOUND, "Not found.\n");
}

// The station's URLs need no escapes; a request that uses one names
// nothing served. Decoding none keeps a "%00" from cutting a name short.
size_t keepEscapes(void *, MHD_Connection *, char *text) { return strlen(text); }

// A listening TCP socket on the address, non-blocking as the server's
// threads want it; -1 with errno set when it cannot be had.
int listenOn(const sockaddr_storage &address) {
    const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // as the library's own socket: a restarted station has its port again at once
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int failure = errno;
        close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

}  // namespace

bool startWebServer(const StationConfig &cfg, std::string &why) {
    recordingsDir = cfg.waveFileWritePath[0] ? cfg.waveFileWritePath : ".";
    sockaddr_storage address {};
    // poll(), not epoll: libmicrohttpd 0.9.75's thread pool on epoll stops
    // accepting for good once a flood has reached the connection limit.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (inet_pton(AF_INET, cfg.httpAddress, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(cfg.httpPort));
    } else if (inet_pton(AF_INET6, cfg.httpAddress, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(cfg.httpPort));
        flags |= MHD_USE_IPv6;
    } else {
        why = "not an address";
        return false;
    }
    // A client gone while a recording is sent must not end the station:
    // the server's threads, which inherit this mask, never take SIGPIPE.
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    // The socket is bound here, not by the library: its errno then says
    // why a port cannot be had (libmicrohttpd 1.0 reports a failed bind
    // as EBADF).
    const int listener = listenOn(address);
    if (listener < 0) {
        why = strerror(errno);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return false;
    }
    errno = 0;
    server = MHD_start_daemon(flags, 0, nullptr, nullptr, request, nullptr,
                              MHD_OPTION_LISTEN_SOCKET, listener,
                              MHD_OPTION_THREAD_POOL_SIZE, 2u,
                              MHD_OPTION_CONNECTION_LIMIT, maxConnections,
                              MHD_OPTION_PER_IP_CONNECTION_LIMIT, maxPerAddress,
                              MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
                              MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory,
                              MHD_OPTION_UNESCAPE_CALLBACK, keepEscapes, nullptr,
                              MHD_OPTION_END);
    const int failure = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (server == nullptr) {
        close(listener);
        why = failure != 0 ? strerror(failure) : "the server could not start";
        return false;
    }
    return true;
}

void stopWebServer() {
    if (server == nullptr) return;
    MHD_stop_daemon(server);
    server = nullptr;
}

bool webServerRunning() { return server != nullptr; }

void publishStatusPage(std::string text) {
    auto copy = std::make_shared<const std::string>(std::move(text));
    // The page replaced is freed after the lock is let go.
    std::lock_guard<std::mutex> guard(publishedLock);
    copy.swap(published.status);
}

void publishOversPage(std::string text, std::vector<std::string> recordings) {
    auto copy = std::make_shared<const std::string>(std::move(text));
    auto names = std::make_shared<const std::vector<std::string>>(std::move(recordings));
    std::lock_guard<std::mutex> guard(publishedLock);
    copy.swap(published.overs);
    names.swap(published.recordings);
}
