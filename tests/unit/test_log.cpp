// The console lines: each leaves in one write however many threads log at
// once and however long it is, and -v decides which are shown.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/log.h"

namespace {

// Standard error on a packet socket for the test's length: the reader gets
// each write(2) as one packet, so a line split in two writes, or two lines
// in one, shows as such.
struct WritesSeen {
    int saved = -1;
    int reader = -1;
    std::vector<std::string> packets;
    std::thread drain;

    WritesSeen() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return;
        const int big = 4 << 20;
        setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        reader = pair[0];
        saved = dup(STDERR_FILENO);
        dup2(pair[1], STDERR_FILENO);
        close(pair[1]);
        drain = std::thread([this] {
            std::vector<char> buffer(1 << 20);
            for (;;) {
                const ssize_t n = recv(reader, buffer.data(), buffer.size(), MSG_TRUNC);
                if (n <= 0) return;
                packets.emplace_back(buffer.data(), static_cast<size_t>(std::min<ssize_t>(n, buffer.size())));
            }
        });
    }
    // Puts standard error back, which ends the reader's stream.
    const std::vector<std::string> &done() {
        dup2(saved, STDERR_FILENO);
        close(saved);
        drain.join();
        close(reader);
        return packets;
    }
};

std::string lineOf(int thread, int number, size_t length) {
    std::string head = "thread " + std::to_string(thread) + " line " + std::to_string(number) + " ";
    return head + std::string(length - head.size() - 1, static_cast<char>('a' + thread)) + "\n";
}

TEST(LogLine, LinesFromThreadsAtOnceLeaveWholeInOneWriteEach) {
    verbose = 0;
    WritesSeen seen;
    ASSERT_GE(seen.reader, 0);
    const int threads = 8, lines = 100;
    // Longer than a pipe takes in one piece and than the function's own buffer.
    const size_t length = 9000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < lines; ++i) logLine(logInfo, "%s", lineOf(t, i, length).c_str());
        });
    for (std::thread &w : writers) w.join();
    const std::vector<std::string> &packets = seen.done();
    ASSERT_EQ(packets.size(), static_cast<size_t>(threads * lines));
    std::vector<int> next(threads, 0);
    for (const std::string &p : packets) {
        const int t = p.size() > 7 ? p[7] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < threads) << p.substr(0, 40);
        // Each thread's lines arrive whole and in the order it wrote them.
        EXPECT_EQ(p, lineOf(t, next[t], length)) << p.substr(0, 40);
        ++next[t];
    }
}

TEST(LogLine, ALineLongerThanItsBufferIsWrittenWholeNotCut) {
    verbose = 0;
    for (size_t length : {1023u, 1024u, 1025u, 200000u}) {
        WritesSeen seen;
        ASSERT_GE(seen.reader, 0);
        const std::string line = lineOf(1, 0, length);
        logLine(logError, "%s", line.c_str());
        const std::vector<std::string> &packets = seen.done();
        ASSERT_EQ(packets.size(), 1u) << length;
        EXPECT_EQ(packets[0].size(), length);
        EXPECT_EQ(packets[0], line) << length;
    }
}

TEST(LogLine, MinusVShowsTheDebugLinesAndOnlyThey) {
    const struct {
        int verbose;
        LogLevel level;
        bool shown;
    } cases[] = {
        {0, logError, true},  {0, logWarning, true}, {0, logInfo, true}, {0, logDebug, false},
        {1, logError, true},  {1, logWarning, true}, {1, logInfo, true}, {1, logDebug, true},
    };
    for (const auto &c : cases) {
        verbose = c.verbose;
        EXPECT_EQ(logShows(c.level), c.shown) << c.verbose << " " << c.level;
        testing::internal::CaptureStderr();
        logLine(c.level, "level %d: %s\n", c.level, "shown");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown ? "level " + std::to_string(c.level) + ": shown\n" : "")
            << c.verbose << " " << c.level;
    }
    verbose = 0;
}

TEST(LogLine, EachGoesToItsOwnStreamAsWrittenAndLeavesErrnoAlone) {
    verbose = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    errno = ENOSPC;
    logOut(logInfo, "Kestrel: Setting rig PTT ON.\n");
    logLine(logError, "\nProblem opening %s\n", "/sys/class/gpio/gpio529/value");
    logLine(logError, "Port Audio failed to initialize");
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nProblem opening /sys/class/gpio/gpio529/value\nPort Audio failed to initialize");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Kestrel: Setting rig PTT ON.\n");
}

// A library's stdio output held in stdout's buffer (Hamlib's banner of the
// rigctld it reached, on a pipe) leaves before the station's next line, not
// at the process's end after all of them.
TEST(LogLine, WhatALibraryPrintedThroughStdioFirstLeavesFirst) {
    testing::internal::CaptureStdout();
    // a partial line stays in stdio's buffer whether it buffers lines or blocks
    fputs("rigctld: Hamlib 4.6.2 ", stdout);
    logOut(logInfo, "Kestrel: Setting rig PTT OFF.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rigctld: Hamlib 4.6.2 Kestrel: Setting rig PTT OFF.\n");
}

} // namespace
