// Speech samples for the demo, the tests and the bench, made at build time:
// takes a WAV file espeak-ng spoke and writes it as a FreeDV modem takes
// speech (8 kHz, mono, 16-bit PCM or mu-law), cut to a given length so that
// every build gives overs of the same duration.
//   speech_wav IN.wav OUT.wav SECONDS pcm|ulaw
#include <sndfile.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

static int fail(const std::string &why) {
    fprintf(stderr, "speech_wav: %s\n", why.c_str());
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 5) return fail("usage: speech_wav IN.wav OUT.wav SECONDS pcm|ulaw");
    const std::string in = argv[1], out = argv[2], format = argv[4];
    char *end = nullptr;
    const double seconds = strtod(argv[3], &end);
    if (end == argv[3] || *end != '\0' || !(seconds > 0 && seconds < 600)) return fail("bad length: " + std::string(argv[3]));
    if (format != "pcm" && format != "ulaw") return fail("format must be pcm or ulaw: " + format);

    SF_INFO info = {};
    SNDFILE *sf = sf_open(in.c_str(), SFM_READ, &info);
    if (sf == nullptr) return fail(in + ": " + sf_strerror(nullptr));
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(sf, frames.data(), info.frames);
    sf_close(sf);
    std::vector<float> mono(static_cast<size_t>(got));
    for (sf_count_t i = 0; i < got; i++) {
        float sum = 0;
        for (int c = 0; c < info.channels; c++) sum += frames[size_t(i) * size_t(info.channels) + size_t(c)];
        mono[size_t(i)] = sum / float(info.channels);
    }

    const double ratio = 8000.0 / info.samplerate;
    std::vector<float> speech(size_t(double(mono.size()) * ratio) + 16);
    SRC_DATA d = {};
    d.data_in = mono.data();
    d.input_frames = long(mono.size());
    d.data_out = speech.data();
    d.output_frames = long(speech.size());
    d.src_ratio = ratio;
    const int rc = src_simple(&d, SRC_SINC_BEST_QUALITY, 1);
    if (rc != 0) return fail(std::string("resampling: ") + src_strerror(rc));

    // Cut, never pad: trailing silence would shorten the over the file stands for.
    const size_t want = size_t(std::lround(seconds * 8000));
    if (size_t(d.output_frames_gen) < want)
        return fail(in + " holds " + std::to_string(double(d.output_frames_gen) / 8000) +
                    " s of speech, less than " + argv[3] + " s: give it a longer text");
    speech.resize(want);
    // The same level whatever the voice: peaks at 0.7 of full scale.
    float peak = 0;
    for (float s : speech) peak = std::max(peak, std::fabs(s));
    if (peak > 0)
        for (float &s : speech) s *= 0.7f / peak;
    // A microphone's noise floor, some 50 dB down: a synthetic voice's
    // pauses are exact zeros, which a codec turns into identical frames, and
    // the tests tell replayed frames apart by their bits.  Seeded by the
    // file's name, so each sample has noise of its own and every build the same.
    uint32_t seed = 2166136261u;
    for (char c : out.substr(out.rfind('/') + 1)) seed = (seed ^ uint8_t(c)) * 16777619u;
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    for (float &s : speech) s += noise(rng);

    SF_INFO outInfo = {};
    outInfo.samplerate = 8000;
    outInfo.channels = 1;
    outInfo.format = SF_FORMAT_WAV | (format == "ulaw" ? SF_FORMAT_ULAW : SF_FORMAT_PCM_16);
    SNDFILE *o = sf_open(out.c_str(), SFM_WRITE, &outInfo);
    if (o == nullptr) return fail(out + ": " + sf_strerror(nullptr));
    const sf_count_t written = sf_writef_float(o, speech.data(), sf_count_t(speech.size()));
    sf_close(o);
    if (written != sf_count_t(speech.size())) return fail(out + ": short write");
    return 0;
}
