// Building the timed datagrams for the station.
#include "monitor/sendplan.h"

#include <algorithm>

#include "monitor/protocol.h"

std::vector<Outgoing> commandSends(bool recordAny, bool trigger, const std::string &station) {
    std::vector<Outgoing> sends;
    auto command = [&](const char *word) {
        Outgoing out;
        out.payload.assign(word, word + std::char_traits<char>::length(word));
        out.message = std::string("sent ") + word + " to " + station;
        sends.push_back(out);
    };
    if (recordAny) command("recordany");
    if (trigger) command("trigger");
    return sends;
}

std::vector<unsigned char> endOfAudio() { return audioDatagram(nullptr, 0); }

const Outgoing *peekAudio(AudioSends &audio) {
    // Until takeAudio is called, repeated calls return this same datagram and read nothing more
    // from the file.
    if (audio.haveNext) return &audio.next;
    if (audio.speech == nullptr || audio.endBuilt) return nullptr;
    // Zeroed for each build, because readSpeech may fill only part of it and the whole block is
    // sent.
    int16_t block[audioBlockSamples] = {};
    Outgoing &out = audio.next;
    if (readSpeech(*audio.speech, block, audioBlockSamples) > 0) {
        out.payload = audioDatagram(block, audioBlockSamples);
        // Counted from the start, not from the previous send, so delays do not add up: the third
        // block is due at startMillis + 80.
        out.dueMillis = audio.startMillis + audio.blocks * audioBlockMillis;
        out.message.clear();
        audio.blocks++;
    } else {
        out.payload = endOfAudio();
        // After 100 blocks this is startMillis + 4000 + 640.
        out.dueMillis = audio.startMillis + audio.blocks * audioBlockMillis + stationQueueMillis;
        out.message = "sent " + audio.name + ": " + std::to_string(audio.blocks) +
                      " datagrams of audio, then the end of audio";
        audio.endBuilt = true;
    }
    audio.haveNext = true;
    return &out;
}

void takeAudio(AudioSends &audio) { audio.haveNext = false; }
