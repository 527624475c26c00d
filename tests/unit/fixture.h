// A station context with a real modem, a scratch recording directory and a
// loopback UDP socket standing in for the monitoring host.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/globals.h"
#include "station.h"
#include "modem/freedvsetup.h"
#include "over/overowner.h"

struct StationFixture {
    std::unique_ptr<Station> station = std::make_unique<Station>();
    Station &st = *station;
    std::string dir;
    int monitorFd = -1;

    explicit StationFixture(int mode = FREEDV_MODE_700D) {
        char tmpl[] = "/tmp/kestrel-unit-XXXXXX";
        dir = mkdtemp(tmpl);
        st.cfg.freedv_mode = mode;
        snprintf(st.cfg.waveFileWritePath, sizeof st.cfg.waveFileWritePath, "%s", dir.c_str());
        openModem(st.modems, st.cfg);
        startOvers(st.modems);
        listenAsMonitor();
        triggered = 0;
        txFromNet = 0;
        recordAny = 1;
    }

    ~StationFixture() {
        if (!st.modems.all.empty()) {
            endOvers(st.modems);
            closeModem(st.modems);
        }
        if (monitorFd >= 0) close(monitorFd);
        if (st.outputs.sockfd >= 0) close(st.outputs.sockfd);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }

    // The station reports to an ephemeral port on 127.0.0.1 instead of 21234,
    // so unit tests never compete for the station's port.
    void listenAsMonitor() {
        monitorFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(monitorFd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(monitorFd, reinterpret_cast<sockaddr *>(&a), &len);
        st.outputs.addr_con = a;
        st.outputs.sockfd = socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv {0, 200000};
        setsockopt(monitorFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // Every datagram that has arrived, in order.
    std::vector<std::string> datagrams() {
        std::vector<std::string> got;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(monitorFd, buf, sizeof buf, 0);
            if (n < 0) break;
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }
};
