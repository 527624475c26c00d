// Building the timed list of datagrams for the station.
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

std::vector<Outgoing> audioSends(const std::vector<int16_t> &speech, long startMillis, const std::string &name) {
    std::vector<Outgoing> sends;
    const size_t blocks = (speech.size() + audioBlockSamples - 1) / audioBlockSamples;
    for (size_t b = 0; b < blocks; b++) {
        int16_t block[audioBlockSamples] = {};
        const size_t first = b * audioBlockSamples;
        const size_t count = std::min<size_t>(audioBlockSamples, speech.size() - first);
        std::copy_n(speech.begin() + static_cast<long>(first), count, block);
        Outgoing out;
        out.payload = audioDatagram(block, audioBlockSamples);
        out.dueMillis = startMillis + static_cast<long>(b) * audioBlockMillis;
        sends.push_back(out);
    }
    Outgoing end;
    end.payload = audioDatagram(nullptr, 0);
    end.dueMillis = startMillis + static_cast<long>(blocks) * audioBlockMillis + stationQueueMillis;
    end.message = "sent " + name + ": " + std::to_string(blocks) + " datagrams of audio, then the end of audio";
    sends.push_back(end);
    return sends;
}
