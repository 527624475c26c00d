// Datagram handling of the command listener: the commands, network audio
// and the datagrams that must change nothing, as the main loop sees them
// once it has taken the listener's events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/globals.h"
#include "outputs/netfifo.h"
#include "outputs/listener.h"
#include "program/mainloop.h"

namespace {

// Hand-built datagrams go straight to handleDatagram, without a socket, and the tests then look at
// its result, the global flags and the samples left in the network FIFO. An audio datagram is two
// letters 'A', a 16-bit count and then 16-bit samples, here each holding its own byte offset (4,
// 6, 8 and so on) so that order can be checked. The FIFO and flags are shared by the whole
// program, so the fixture empties and clears them before each test.
std::vector<unsigned char> audioDatagram(int16_t count, size_t length) {
    std::vector<unsigned char> d(length + 1, 0);
    if (length >= 2) d[0] = d[1] = 'A';
    if (length >= 4) memcpy(&d[2], &count, 2);
    for (size_t i = 4; i + 1 < length; i += 2) {
        int16_t s = static_cast<int16_t>(i);
        memcpy(&d[i], &s, 2);
    }
    return d;
}

// Reads one sample at a time until nfifoRead reports failure, so the result is the exact number
// queued, and the FIFO is left empty for the next case.
int drainNetFifo() {
    short s;
    int n = 0;
    while (nfifoRead(&s, 1) == 0) n++;
    return n;
}

class Listener : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (nfifo == nullptr) createNetFifo(4 * 1280);
    }
    void SetUp() override {
        drainNetFifo();
        triggered = 0;
        recordAny = 0;
        txFromNet = 0;
    }
    void send(const std::string &text) {
        std::vector<unsigned char> buf(text.begin(), text.end());
        buf.resize(2049, 0);
        handleDatagram(buf.data(), static_cast<int>(text.size()));
        takeThreadEvents();
    }
    static NetAudio handled(std::vector<unsigned char> &d, int length) {
        const NetAudio said = handleDatagram(d.data(), length);
        takeThreadEvents();
        return said;
    }
};

TEST_F(Listener, CommandsAreExactCaseSensitiveWholeTexts) {
    struct Case {
        std::string text;
        int triggered;
        int recordAny;
    } cases[] = {
        {"trigger", 1, 0},
        {"recordany", 0, 1},
        {"trigger\n", 0, 0},
        {"TRIGGER", 0, 0},
        {"record any", 0, 0},
        {std::string("trigger\0junk", 12), 1, 0},
        {"triggerXXXXXXXXXXXXX", 0, 0},  // 20 bytes: not looked at as text
        {"t", 0, 0},
    };
    for (const Case &c : cases) {
        triggered = 0;
        recordAny = 0;
        send(c.text);
        EXPECT_EQ(triggered.load(), c.triggered) << c.text;
        EXPECT_EQ(recordAny.load(), c.recordAny) << c.text;
        EXPECT_EQ(txFromNet.load(), 0) << c.text;
    }
}

TEST_F(Listener, NetworkAudioIsQueuedByLength) {
    struct Case {
        int16_t count;
        size_t length;
        int queued;
        int txFromNet;
        NetAudio said;
    } cases[] = {
        {320, 644, 320, 1, NetAudio::queued},
        {320, 645, 320, 1, NetAudio::queued},   // odd last byte ignored
        {999, 2048, 1022, 1, NetAudio::queued},
        {15, 34, 15, 1, NetAudio::queued},
        {14, 34, 0, 0, NetAudio::ended},        // count below 15 ends the audio
        {0, 4, 0, 0, NetAudio::ended},
        {-5, 644, 0, 0, NetAudio::ended},
    };
    for (const Case &c : cases) {
        txFromNet = c.txFromNet ? 0 : 1;
        std::vector<unsigned char> d = audioDatagram(c.count, c.length);
        EXPECT_EQ(isNetworkAudio(d.data(), static_cast<int>(c.length)), true) << c.length;
        EXPECT_EQ(handled(d, static_cast<int>(c.length)), c.said) << c.length;
        EXPECT_EQ(drainNetFifo(), c.queued) << c.length;
        EXPECT_EQ(txFromNet.load(), c.txFromNet) << c.length;
    }
}

TEST_F(Listener, QueuedSamplesArriveInOrder) {
    std::vector<unsigned char> d = audioDatagram(100, 204);
    handled(d, 204);
    short got[100];
    ASSERT_EQ(nfifoRead(got, 100), 0);
    for (int i = 0; i < 100; i++) EXPECT_EQ(got[i], 4 + 2 * i);
}

TEST_F(Listener, FullFifoDropsTheWholeDatagramButFlagsAudio) {
    std::vector<unsigned char> d = audioDatagram(1000, 2004);
    for (int i = 0; i < 5; i++) EXPECT_EQ(handled(d, 2004), NetAudio::queued) << i;
    EXPECT_EQ(handled(d, 2004), NetAudio::lost) << "the sixth thousand does not fit in 5120";
    EXPECT_EQ(drainNetFifo(), 5000);
    EXPECT_EQ(txFromNet.load(), 1);
}

TEST_F(Listener, ShortOrFailedReceivesLeaveTheFlagAlone) {
    std::vector<unsigned char> stale = audioDatagram(320, 644);
    for (int length : {2, 3, -1, 0}) {
        for (int flag : {0, 1}) {
            txFromNet = flag;
            EXPECT_FALSE(isNetworkAudio(stale.data(), length)) << length;
            EXPECT_EQ(handled(stale, length), NetAudio::none) << length;
            EXPECT_EQ(txFromNet.load(), flag) << length;
            EXPECT_EQ(drainNetFifo(), 0) << length;
        }
    }
}

}  // namespace
