// Writing each over's speech to its own 8 kHz mono 16-bit WAV file.
#include "monitor/overfile.h"

#include <unistd.h>

#include "monitor/protocol.h"
#include "monitor/messages.h"

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string overFileName(const std::string &dir, time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%F-%H-%M-%S", &local);
    const std::string base = dir + "/" + stamp + "_monitor";
    std::string name = base + ".wav";
    for (int n = 2; exists(name); n++) name = base + "-" + std::to_string(n) + ".wav";
    return name;
}

void appendSpeech(OverFile &over, const std::string &dir, const std::vector<int16_t> &samples) {
    if (over.failed) return;
    if (over.file == nullptr) {
        over.path = overFileName(dir, time(nullptr));
        SF_INFO info {};
        info.samplerate = speechRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        over.file = sf_open(over.path.c_str(), SFM_WRITE, &info);
        over.samples = 0;
        if (over.file == nullptr) {
            warning("cannot write %s: %s; this over's speech is lost", over.path.c_str(), sf_strerror(nullptr));
            over.failed = true;
            return;
        }
        // The header follows every write, so the file is whole on disk while
        // the over goes on, and also if the monitor is killed.
        sf_command(over.file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    }
    const auto count = static_cast<sf_count_t>(samples.size());
    if (sf_write_short(over.file, samples.data(), count) != count)
        warning("writing %s: %s", over.path.c_str(), sf_strerror(over.file));
    over.samples += count;
}

void closeOver(OverFile &over) {
    if (over.file != nullptr) sf_close(over.file);
    over.file = nullptr;
    over.failed = false;
}

double overSeconds(const OverFile &over) { return static_cast<double>(over.samples) / speechRate; }
