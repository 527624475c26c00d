// Reading, mixing and resampling the file to send.
#include "monitor/speechfile.h"

#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "monitor/protocol.h"

namespace {

std::vector<float> readMono(SNDFILE *file, const SF_INFO &info) {
    std::vector<float> mono;
    mono.reserve(static_cast<size_t>(info.frames > 0 ? info.frames : 0));
    const int channels = info.channels;
    std::vector<float> block(4096 * static_cast<size_t>(channels));
    for (;;) {
        const sf_count_t got = sf_readf_float(file, block.data(), 4096);
        if (got <= 0) break;
        for (sf_count_t f = 0; f < got; f++) {
            float sum = 0.0f;
            for (int c = 0; c < channels; c++) sum += block[static_cast<size_t>(f * channels + c)];
            mono.push_back(sum / static_cast<float>(channels));
        }
    }
    return mono;
}

bool toSpeechRate(std::vector<float> &audio, int rate, std::string &error) {
    if (rate == speechRate) return true;
    const double ratio = static_cast<double>(speechRate) / rate;
    std::vector<float> out(static_cast<size_t>(static_cast<double>(audio.size()) * ratio) + 16);
    SRC_DATA data {};
    data.data_in = audio.data();
    data.input_frames = static_cast<long>(audio.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    const int rc = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
    if (rc != 0) {
        error = std::string("cannot resample: ") + src_strerror(rc);
        return false;
    }
    out.resize(static_cast<size_t>(data.output_frames_gen));
    audio.swap(out);
    return true;
}

}  // namespace

bool loadSpeech8k(const std::string &path, std::vector<int16_t> &samples, std::string &error) {
    // libsndfile words a missing file as a format problem; say it plainly.
    if (access(path.c_str(), R_OK) != 0) {
        error = strerror(errno);
        return false;
    }
    SF_INFO info {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = sf_strerror(nullptr);
        return false;
    }
    // Normalised floats: a 16-bit file at 8 kHz mono comes back unchanged.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    if (info.samplerate <= 0 || !src_is_valid_ratio(static_cast<double>(speechRate) / info.samplerate)) {
        sf_close(file);
        error = "sample rate " + std::to_string(info.samplerate) + " Hz cannot be converted to 8000 Hz";
        return false;
    }
    std::vector<float> audio = readMono(file, info);
    sf_close(file);
    if (audio.empty()) {
        error = "no audio in the file";
        return false;
    }
    if (!toSpeechRate(audio, info.samplerate, error)) return false;
    samples.resize(audio.size());
    src_float_to_short_array(audio.data(), samples.data(), static_cast<int>(audio.size()));
    return true;
}
