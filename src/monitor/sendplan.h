// What the monitor sends to the station, and when: the commands at once,
// then the network audio in real time, then the end of audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/speechfile.h"

struct Outgoing {
    std::vector<unsigned char> payload;
    long dueMillis = 0;   // from the start of sending
    std::string message;  // printed once sent; empty for most audio blocks
};

std::vector<Outgoing> commandSends(bool recordAny, bool trigger, const std::string &station);

// The file's audio, built a block at a time as it falls due: one datagram per
// 320-sample block (the last one padded with silence, since the station reads
// a short count as the end of audio), one every 40 ms from startMillis on,
// then the end-of-audio datagram.
struct AudioSends {
    SpeechFile *speech = nullptr;  // none: nothing to send
    std::string name;
    long startMillis = 0;
    long blocks = 0;  // built so far
    bool endBuilt = false;
    Outgoing next;
    bool haveNext = false;
};

// The next audio datagram, built if need be; null once the end of audio has
// been taken.
const Outgoing *peekAudio(AudioSends &audio);
void takeAudio(AudioSends &audio);
// The end-of-audio datagram, for a monitor stopped part way through.
std::vector<unsigned char> endOfAudio();

// The station keeps up to 0.64 s of network audio queued (four 700D frames)
// and drops what is still queued when the end of audio arrives, so the end
// of audio waits until the last block can have been played.
constexpr long stationQueueMillis = 640;
