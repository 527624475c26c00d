// The queue from the station's other threads to its main loop: order, the
// newest state replacing a waiting one, and a full queue that counts what it
// could not hold.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/loopevents.h"

namespace {

LoopEvent event(LoopEventKind kind, long long value = 0, const char *text = "") {
    LoopEvent e;
    e.kind = kind;
    e.value = value;
    snprintf(e.text, sizeof e.text, "%s", text);
    return e;
}

std::vector<LoopEvent> takeAll(unsigned long &lost) {
    static LoopEvent out[loopEventCapacity];
    const size_t n = takeLoopEvents(out, lost);
    return std::vector<LoopEvent>(out, out + n);
}

TEST(LoopEvents, CommandsKeepTheirOrderAndStatesOnlyTheirNewest) {
    pushLoopEvent(event(LoopEventKind::netAudio, 1));
    pushLoopEvent(event(LoopEventKind::triggerCommand));
    pushLoopEvent(event(LoopEventKind::frequency, 14236000, "USB"));
    pushLoopEvent(event(LoopEventKind::netAudio, 0));
    pushLoopEvent(event(LoopEventKind::recordAnyCommand));
    pushLoopEvent(event(LoopEventKind::triggerCommand));
    pushLoopEvent(event(LoopEventKind::frequency, 7177000, "LSB"));
    unsigned long lost = 99;
    const std::vector<LoopEvent> got = takeAll(lost);
    EXPECT_EQ(lost, 0u);
    struct Want {
        LoopEventKind kind;
        long long value;
        const char *text;
    } want[] = {
        {LoopEventKind::netAudio, 0, ""},  // the end replaced the audio still waiting
        {LoopEventKind::triggerCommand, 0, ""},
        {LoopEventKind::frequency, 7177000, "LSB"},
        {LoopEventKind::recordAnyCommand, 0, ""},
        {LoopEventKind::triggerCommand, 0, ""},
    };
    ASSERT_EQ(got.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].kind, want[i].kind) << i;
        EXPECT_EQ(got[i].value, want[i].value) << i;
        EXPECT_STREQ(got[i].text, want[i].text) << i;
    }
    EXPECT_TRUE(takeAll(lost).empty()) << "what was taken is gone";
}

TEST(LoopEvents, AFullQueueCountsWhatItDrops) {
    for (size_t i = 0; i < loopEventCapacity + 5; i++) pushLoopEvent(event(LoopEventKind::triggerCommand));
    // A state still finds its place among the waiting: it replaces, it
    // needs none of its own.
    pushLoopEvent(event(LoopEventKind::netAudio, 1));
    unsigned long lost = 0;
    EXPECT_EQ(takeAll(lost).size(), loopEventCapacity);
    EXPECT_EQ(lost, 6u) << "five commands and the audio found no room";
    EXPECT_TRUE(takeAll(lost).empty());
    EXPECT_EQ(lost, 0u) << "a drop is counted once";
}

// Threads push while the loop takes: every command is taken or counted.
TEST(LoopEvents, NothingFromSeveralThreadsGoesUncounted) {
    constexpr int producers = 4, each = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++)
        threads.emplace_back([] {
            for (int i = 0; i < each; i++) pushLoopEvent(event(LoopEventKind::triggerCommand, i));
        });
    unsigned long taken = 0, lostSum = 0;
    auto take = [&] {
        unsigned long lost = 0;
        taken += takeAll(lost).size();
        lostSum += lost;
    };
    for (int round = 0; round < 2000; round++) take();
    for (std::thread &t : threads) t.join();
    take();
    EXPECT_EQ(taken + lostSum, static_cast<unsigned long>(producers * each));
}

}  // namespace
