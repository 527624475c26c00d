// Receiving the station's reports and pacing the sends, on one socket and
// one thread: a ppoll wait until the next datagram arrives or is due.
#include "monitor/monitor.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "monitor/overfile.h"
#include "monitor/protocol.h"
#include "monitor/messages.h"
#include "monitor/stop.h"
#include "monitor/udp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds the options by reference, not as a copy, so they must outlive the run.
struct MonitorRun {
    explicit MonitorRun(const MonitorOptions &options) : opts(options) {}
    const MonitorOptions &opts;
    int fd = -1;
    OverFile over;
    long oversSeen = 0;  // ends of over: each over has exactly one, a timeout may come before it
};

// The format gives 19 characters, as in "2026-03-07 18:05:42", which fits the 32 bytes with room
// to spare.
std::string localStamp() {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof text, "%F %T", &local);
    return text;
}

// Serves both the end of an over and a receive timeout; counting is left to the caller. The line
// is printed before closeOver because the path and the length are read from the open over.
void overEnded(MonitorRun &run, const char *what) {
    const std::string stamp = localStamp();
    if (run.over.file != nullptr)
        say("%s %s: %s, %.2f s of speech", stamp.c_str(), what, run.over.path.c_str(), overSeconds(run.over));
    else
        say("%s %s, no speech", stamp.c_str(), what);
    closeOver(run.over);
}

void handleDatagram(MonitorRun &run, const unsigned char *data, size_t length, const struct sockaddr_in &from) {
    const std::string sender = addressText(from.sin_addr) + ":" + std::to_string(ntohs(from.sin_port));
    // Both addresses are in network byte order, so they compare without conversion. The port is
    // not compared: reports from any port of the station's host are taken, and without --station
    // those of any host.
    if (run.opts.haveStation && from.sin_addr.s_addr != run.opts.station.s_addr) {
        if (run.opts.verbose) say("ignored %zu bytes from %s (not the station)", length, sender.c_str());
        return;
    }
    const Report report = parseReport(data, length);
    switch (report.type) {
    case ReportType::speech:
        if (run.opts.verbose) say("speech: %zu samples from %s", report.samples.size(), sender.c_str());
        appendSpeech(run.over, run.opts.outdir, report.samples);
        break;
    case ReportType::endOfOver:
        overEnded(run, "end of over");
        run.oversSeen++;
        break;
    case ReportType::receiveTimeout:
        overEnded(run, "receive timeout");
        break;
    case ReportType::other:
        if (run.opts.verbose) say("ignored %zu bytes from %s (not a report)", length, sender.c_str());
        break;
    }
}

// Empties the socket's queue in one go and ends only when recvfrom fails. The socket has to be
// non-blocking: otherwise the call would wait here and hold up the sends that fall due.
void receiveAll(MonitorRun &run) {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
    unsigned char buffer[65536];
    for (;;) {
        struct sockaddr_in from {};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            recvfrom(run.fd, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr *>(&from), &fromLength);
        if (got < 0) {
            // EAGAIN just means the queue is empty. After EINTR the main loop tests for a stop and
            // polls again, and a datagram still waiting wakes it at once.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                warning("receiving: %s", strerror(errno));
            return;
        }
        // Without listening, datagrams are still read and dropped; left in the queue, they would
        // make every ppoll return at once.
        if (run.opts.listen) handleDatagram(run, buffer, static_cast<size_t>(got), from);
    }
}

// The commands first, then the file's audio.
const Outgoing *nextSend(const std::vector<Outgoing> &commands, size_t sentCommands, AudioSends &audio) {
    if (sentCommands < commands.size()) return &commands[sentCommands];
    return peekAudio(audio);
}

// A send still to come keeps the loop going even when the --overs count is reached. With no limit
// (0) a listening monitor ends only on a stop signal.
bool finished(const MonitorRun &run, const Outgoing *next) {
    if (next != nullptr) return false;
    if (!run.opts.listen) return true;
    return run.opts.oversLimit > 0 && run.oversSeen >= run.opts.oversLimit;
}

}  // namespace

int runMonitor(const MonitorOptions &opts, const std::vector<Outgoing> &commands, AudioSends &audio) {
    const sigset_t waitMask = installStopSignals();
    MonitorRun run(opts);
    run.fd = openMonitorSocket(opts.bindAddress, opts.listen ? monitorUdpPort : 0);
    if (opts.listen)
        say("listening on %s:%d, speech files go to %s", opts.bindText.c_str(), monitorUdpPort, opts.outdir.c_str());

    // Every dueMillis counts from this one instant, so a late send does not push back the ones
    // after it: a block due at 400 ms keeps that time even if the one before went out at 390. The
    // steady clock ignores changes to the system time.
    const Clock::time_point start = Clock::now();
    auto dueAt = [&](const Outgoing &out) { return start + std::chrono::milliseconds(out.dueMillis); };
    size_t sentCommands = 0;
    const Outgoing *next = nextSend(commands, sentCommands, audio);
    while (!stopRequested() && !finished(run, next)) {
        struct timespec wait {};
        // A null timeout makes ppoll wait without limit, which is right when nothing is left to
        // send.
        struct timespec *timeout = nullptr;
        if (next != nullptr) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(dueAt(*next) - Clock::now()).count();
            if (left > 0) {
                // ppoll refuses a tv_nsec of a full second or more, hence the split: 1.5 s left
                // becomes 1 and 500000000. For an overdue send both stay 0, and ppoll only looks
                // for datagrams without waiting.
                wait.tv_sec = static_cast<time_t>(left / 1000000000);
                wait.tv_nsec = static_cast<long>(left % 1000000000);
            }
            timeout = &wait;
        }
        struct pollfd pfd {run.fd, POLLIN, 0};
        const int ready = ppoll(&pfd, 1, timeout, &waitMask);
        // EINTR is no error here: a signal ended the wait, and the loop's condition then asks
        // stopRequested.
        if (ready < 0 && errno != EINTR) runtimeError("waiting for datagrams: %s", strerror(errno));
        if (ready > 0) receiveAll(run);
        // Late sends go out at once: the schedule is kept from the start.
        while (next != nullptr && Clock::now() >= dueAt(*next)) {
            // The payload and message are used before takeAudio moves the audio on, and next is
            // fetched again afterwards, since it pointed to the send just done.
            sendToStation(run.fd, opts.station, next->payload.data(), next->payload.size());
            if (!next->message.empty()) say("%s", next->message.c_str());
            if (sentCommands < commands.size())
                sentCommands++;
            else
                takeAudio(audio);
            next = nextSend(commands, sentCommands, audio);
        }
    }

    // Stopped while audio was going out: the station must not wait for more.
    const bool endTaken = audio.endBuilt && !audio.haveNext;
    // An end that was built but still waits as the next send has not gone out, so endBuilt alone
    // would not do. If no audio block was sent, the station is told nothing.
    if (audio.blocks > 0 && !endTaken) {
        const std::vector<unsigned char> end = endOfAudio();
        sendToStation(run.fd, opts.station, end.data(), end.size());
        say("stopped: sent the end of audio");
    }
    // An over cut short by the stop keeps the speech received so far; it is not counted as an end
    // of over.
    if (run.over.file != nullptr) {
        say("stopped: %s closed, %.2f s of speech", run.over.path.c_str(), overSeconds(run.over));
        closeOver(run.over);
    }
    close(run.fd);
    return 0;
}
