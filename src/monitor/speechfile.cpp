// Reading, mixing and resampling the file to send, one read at a time.
#include "monitor/speechfile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "monitor/protocol.h"

namespace {

constexpr sf_count_t framesPerRead = 4096;

// Reads the next frames and mixes them; false at the end of the file.
bool readMixed(SpeechFile &speech) {
    const int channels = speech.info.channels;
    const sf_count_t got = sf_readf_float(speech.file, speech.frames.data(), framesPerRead);
    speech.mixed.clear();
    speech.mixedUsed = 0;
    for (sf_count_t f = 0; f < got; f++) {
        float sum = 0.0f;
        for (int c = 0; c < channels; c++) sum += speech.frames[static_cast<size_t>(f * channels + c)];
        speech.mixed.push_back(sum / static_cast<float>(channels));
    }
    return got > 0;
}

// Refills out with the next 8 kHz samples; false once nothing is left.
bool produce(SpeechFile &speech) {
    speech.out.clear();
    speech.outUsed = 0;
    while (speech.out.empty()) {
        if (speech.mixedUsed >= speech.mixed.size() && !speech.inputEnded && !readMixed(speech))
            speech.inputEnded = true;
        if (speech.resampler == nullptr) {
            if (speech.inputEnded) return false;
            speech.out.swap(speech.mixed);
            speech.mixed.clear();
            return true;
        }
        speech.out.resize(static_cast<size_t>(std::ceil(framesPerRead * speech.ratio)) + 64);
        SRC_DATA data {};
        data.data_in = speech.mixed.data() + speech.mixedUsed;
        data.input_frames = static_cast<long>(speech.mixed.size() - speech.mixedUsed);
        data.data_out = speech.out.data();
        data.output_frames = static_cast<long>(speech.out.size());
        data.src_ratio = speech.ratio;
        data.end_of_input = speech.inputEnded ? 1 : 0;
        // A converter error after a good start cannot be told to the station
        // any better than by ending the audio here.
        if (src_process(speech.resampler, &data) != 0) return false;
        speech.mixedUsed += static_cast<size_t>(data.input_frames_used);
        speech.out.resize(static_cast<size_t>(data.output_frames_gen));
        if (speech.out.empty() && speech.inputEnded) return false;
    }
    return true;
}

}  // namespace

bool openSpeech(const std::string &path, SpeechFile &speech, std::string &error) {
    // libsndfile words a missing file as a format problem; say it plainly.
    if (access(path.c_str(), R_OK) != 0) {
        error = strerror(errno);
        return false;
    }
    speech.file = sf_open(path.c_str(), SFM_READ, &speech.info);
    if (speech.file == nullptr) {
        error = sf_strerror(nullptr);
        return false;
    }
    // Normalised floats: a 16-bit file at 8 kHz mono comes back unchanged.
    sf_command(speech.file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    const int rate = speech.info.samplerate;
    if (rate <= 0 || !src_is_valid_ratio(static_cast<double>(speechRate) / rate)) {
        error = "sample rate " + std::to_string(rate) + " Hz cannot be converted to 8000 Hz";
        closeSpeech(speech);
        return false;
    }
    speech.frames.resize(static_cast<size_t>(framesPerRead * speech.info.channels));
    if (speech.info.frames <= 0 || !readMixed(speech)) {
        error = "no audio in the file";
        closeSpeech(speech);
        return false;
    }
    if (rate != speechRate) {
        int rc = 0;
        speech.ratio = static_cast<double>(speechRate) / rate;
        speech.resampler = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &rc);
        if (speech.resampler == nullptr) {
            error = std::string("cannot resample: ") + src_strerror(rc);
            closeSpeech(speech);
            return false;
        }
    }
    return true;
}

double speechSeconds(const SpeechFile &speech) {
    return static_cast<double>(speech.info.frames) / speech.info.samplerate;
}

size_t readSpeech(SpeechFile &speech, int16_t *samples, size_t count) {
    size_t given = 0;
    while (given < count && !speech.ended) {
        if (speech.outUsed >= speech.out.size() && !produce(speech)) {
            speech.ended = true;
            break;
        }
        const size_t n = std::min(count - given, speech.out.size() - speech.outUsed);
        src_float_to_short_array(speech.out.data() + speech.outUsed, samples + given, static_cast<int>(n));
        speech.outUsed += n;
        given += n;
    }
    return given;
}

void closeSpeech(SpeechFile &speech) {
    if (speech.resampler != nullptr) src_delete(speech.resampler);
    if (speech.file != nullptr) sf_close(speech.file);
    speech.resampler = nullptr;
    speech.file = nullptr;
}
