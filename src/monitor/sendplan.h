// What the monitor sends to the station, and when: the commands at once,
// then the network audio in real time, then the end of audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Outgoing {
    std::vector<unsigned char> payload;
    long dueMillis = 0;   // from the start of sending
    std::string message;  // printed once sent; empty for most audio blocks
};

std::vector<Outgoing> commandSends(bool recordAny, bool trigger, const std::string &station);

// One datagram per 320-sample block (the last one padded with silence, since
// the station reads a short count as the end of audio), one every 40 ms from
// startMillis on, then the end-of-audio datagram.
std::vector<Outgoing> audioSends(const std::vector<int16_t> &speech, long startMillis, const std::string &name);

// The station keeps up to 0.64 s of network audio queued (four 700D frames)
// and drops what is still queued when the end of audio arrives, so the end
// of audio waits until the last block can have been played.
constexpr long stationQueueMillis = 640;
