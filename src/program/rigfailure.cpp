// Why the Hamlib rig of -r did not open. Hamlib says only "IO error" (and,
// depending on its version, an errno number); the station tries the address
// itself so that the line names it and the reason in words.
#include "program/rigfailure.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"

namespace {

// The reason a TCP connection to host:port fails now, or "" when it is made.
std::string connectFailure(const std::string &host, const std::string &port) {
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    const int looked = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (looked != 0) return std::string("no such host: ") + gai_strerror(looked);
    std::string why = "no address";
    for (const struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        const bool made = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!made) why = strerror(errno);
        close(fd);
        if (made) {
            why.clear();
            break;
        }
    }
    freeaddrinfo(found);
    return why;
}

}  // namespace

void explainRigFailure(rig_model_t model, const char *port, bool network, bool created) {
    const int number = static_cast<int>(model);
    if (!created) {
        logLine(logError, "Kestrel: Hamlib has no rig model %d: rigctl -l lists the models it knows\n", number);
        return;
    }
    if (!network) {
        logLine(logError,
                "Kestrel: rig model %d did not answer on %s: check the model number (rigctl -l), the port, "
                "its speed and the rig's CAT settings\n",
                number, port);
        return;
    }
    std::string host = port, service = "4532";
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        service = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string why = connectFailure(host, service);
    if (why.empty()) {
        logLine(logError, "Kestrel: %s accepts connections but rig model %d could not use it: is it rigctld (or the "
                        "server model %d expects)?\n",
                port, number, number);
    } else {
        logLine(logError, "Kestrel: %s refused rig model %d (%s): rigctld may not be running there; start it "
                        "(rigctld -m MODEL -r DEVICE) or give its address to -c\n",
                port, number, why.c_str());
    }
}
