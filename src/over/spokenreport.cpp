// The spoken report: espeak-ng's speech, converted to the modem's 8 kHz.
#include "over/spokenreport.h"

#include <espeak-ng/speak_lib.h>
#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

int synthRate = 0;
// A caller's receiver takes most of a second to lock on to the answer:
// the speech starts after a second of silence, so that its first word is
// not the one lost.
constexpr size_t leadInSamples = 8000;

// Speech comes from the synthesiser in pieces of about 100 ms, each
// converted to 8 kHz as it comes and handed to `deliver`.
struct Stream {
    SRC_STATE *converter = nullptr;
    void (*deliver)(const short *speech, size_t samples) = nullptr;
};
Stream stream;

// The synthesis under way: its thread, and the speech it has made so far,
// which the transmit pass takes from the front. `done` once all is made.
std::thread worker;
std::mutex lock;
std::vector<short> spoken;
size_t taken = 0;
std::atomic<bool> done {false};
bool pending = false;

void convert(const short *wav, long samples, bool last) {
    std::vector<float> in(static_cast<size_t>(samples) + 1);
    if (samples > 0) src_short_to_float_array(wav, in.data(), static_cast<int>(samples));
    std::vector<float> out(static_cast<size_t>(samples) + 256);
    SRC_DATA d {};
    d.data_in = in.data();
    d.input_frames = samples;
    d.src_ratio = 8000.0 / synthRate;
    d.end_of_input = last ? 1 : 0;
    for (;;) {
        d.data_out = out.data();
        d.output_frames = static_cast<long>(out.size());
        if (src_process(stream.converter, &d) != 0) return;
        std::vector<short> pcm(static_cast<size_t>(d.output_frames_gen));
        src_float_to_short_array(out.data(), pcm.data(), static_cast<int>(d.output_frames_gen));
        if (!pcm.empty()) stream.deliver(pcm.data(), pcm.size());
        d.data_in += d.input_frames_used;
        d.input_frames -= d.input_frames_used;
        if (d.input_frames == 0 && (!last || d.output_frames_gen == 0)) break;
    }
}

int synthesised(short *wav, int samples, espeak_EVENT *) {
    if (wav != nullptr && samples > 0) convert(wav, samples, false);
    return 0;
}

void toTransmitter(const short *speech, size_t samples) {
    std::lock_guard<std::mutex> hold(lock);
    spoken.insert(spoken.end(), speech, speech + samples);
}

void finishWorker() {
    if (worker.joinable()) worker.join();
}

}  // namespace

bool initSpokenReport() {
    // Synchronous output: the speech comes to the callback, no sound device.
    synthRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, 0);
    if (synthRate <= 0) {
        logLine(logError, "Spoken report: the speech synthesiser espeak-ng could not start: answers go out without it\n");
        synthRate = 0;
        return false;
    }
    espeak_SetSynthCallback(synthesised);
    if (espeak_SetVoiceByName("en") != EE_OK)
        logLine(logWarning, "Spoken report: no English voice, espeak-ng's default speaks it\n");
    // A little slower than its default: it goes through a 700 bit/s codec.
    espeak_SetParameter(espeakRATE, 160, 0);
    return true;
}

void closeSpokenReport() {
    finishWorker();
    if (synthRate > 0) espeak_Terminate();
    synthRate = 0;
}

// The callsign letter by letter, as an operator would give it.
static void spellCallsign(const char *callsign, char *spelt, size_t capacity) {
    size_t at = 0;
    for (const char *p = callsign; *p && at + 3 < capacity; p++) {
        spelt[at++] = *p;
        spelt[at++] = ' ';
    }
    spelt[at] = '\0';
}

void spokenIdentText(const char *callsign, char *out, int capacity) {
    char spelt[64] = "";
    spellCallsign(callsign, spelt, sizeof spelt);
    const size_t length = strlen(spelt);
    if (length > 0) spelt[length - 1] = '\0';
    snprintf(out, static_cast<size_t>(capacity), "This is %s. FreeDV beacon %s.", spelt, spelt);
}

void spokenReportText(float snr, float ber, const char *callsign, char *out, int capacity) {
    char spelt[64] = "";
    spellCallsign(callsign, spelt, sizeof spelt);
    snprintf(out, static_cast<size_t>(capacity), "Signal %.1f decibels. Errors %.1f percent. This is %s.", snr,
             ber * 100.0f, spelt);
}

bool synthesiseReport(const char *text, void (*deliver)(const short *speech, size_t samples)) {
    if (synthRate <= 0) return false;
    int error = 0;
    stream.converter = src_new(SRC_SINC_FASTEST, 1, &error);
    if (stream.converter == nullptr) return false;
    stream.deliver = deliver;
    const bool made = espeak_Synth(text, strlen(text) + 1, 0, POS_CHARACTER, 0, espeakCHARS_AUTO, nullptr,
                                   nullptr) == EE_OK &&
                      espeak_Synchronize() == EE_OK;
    if (made) convert(nullptr, 0, true);
    src_delete(stream.converter);
    stream.converter = nullptr;
    return made;
}

void startSpokenReport(const char *text) {
    dropSpokenReport();
    if (synthRate <= 0) return;
    pending = true;
    done = false;
    spoken.assign(leadInSamples, 0);
    worker = std::thread([copy = std::string(text)]() {
        if (!synthesiseReport(copy.c_str(), toTransmitter))
            logLine(logWarning, "Spoken report: espeak-ng made no speech: the answer goes out without it\n");
        done = true;
    });
}

bool spokenReportPending() { return pending; }

bool nextSpokenFrame(short *speech, int count) {
    if (!pending) return false;
    // Read before the speech: once it is set, all the speech is there.
    const bool finished = done;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        const size_t left = spoken.size() - taken;
        // While more is coming only whole frames go: a frame part speech,
        // part silence would put a gap into a word.
        if (finished || left >= static_cast<size_t>(count)) n = std::min(static_cast<size_t>(count), left);
        memcpy(speech, spoken.data() + taken, sizeof(short) * n);
        taken += n;
    }
    if (finished && n == 0) {
        dropSpokenReport();
        return false;
    }
    memset(speech + n, 0, sizeof(short) * (static_cast<size_t>(count) - n));
    return true;
}

void dropSpokenReport() {
    finishWorker();
    pending = false;
    done = false;
    std::lock_guard<std::mutex> hold(lock);
    spoken.clear();
    taken = 0;
}
