// Benchmark: how long one receive pass and one transmit pass take, on the
// simulated file-backed sound device (which has no clock, so the time is all
// the station's own work plus ALSA's copying). Run: build/tests/bench/bench_passes
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/globals.h"
#include "control/station.h"
#include "modem/freedvsetup.h"
#include "modem/receive.h"
#include "modem/soundcard.h"
#include "modem/textchannel.h"
#include "modem/transmit.h"

namespace {

// A 700D over carrying a trigger, as the card would deliver it: stereo 48 kHz.
void writeCapture(const std::string &path, int seconds) {
    struct freedv_advanced adv {};
    struct freedv *f = freedv_open_advanced(FREEDV_MODE_700D, &adv);
    setTxtMsg("M17 bench\r");
    // The text goes out through this callback, which the modem calls for its next character while
    // freedv_tx runs, so it must be set before the first frame. The receive callback is null
    // because this modem only transmits.
    freedv_set_callback_txt(f, nullptr, callbackNextTxChar, nullptr);
    const int nspeech = freedv_get_n_speech_samples(f), nmod = freedv_get_n_nom_modem_samples(f);
    std::vector<short> speech(nspeech), mod(nmod);
    FILE *out = fopen(path.c_str(), "wb");
    long t = 0;
    // Whole frames only: at 8 kHz, 30 s is 240000 samples, and with 1280 to a frame that gives 187
    // frames, or 29.92 s. That outlasts the 24 s the timed receive passes read.
    for (int frame = 0; frame < seconds * 8000 / nmod; frame++) {
        // t runs on from frame to frame, so the 300 Hz tone has no phase jump where one frame
        // meets the next.
        for (short &s : speech) s = static_cast<short>(4000 * std::sin(2 * M_PI * 300 * (t++) / 8000.0));
        freedv_tx(f, mod.data(), speech.data());
        for (short s : mod)
            for (int k = 0; k < 12; k++) fwrite(&s, 2, 1, out);  // 6x rate, two channels
    }
    fclose(out);
    freedv_close(f);
}

void writeBeacon(const std::string &path, int seconds) {
    SF_INFO info {};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> s(8000 * seconds);
    // 0.3 radians a sample at 8 kHz is a tone of about 382 Hz.
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<short>(6000 * std::sin(i * 0.3));
    sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
}

// Returns the mean wall-clock time of a call, so any waiting inside f counts too. calls must be
// above zero, as the total is divided by it.
template <typename F>
double microsecondsPerCall(int calls, F &&f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++) f();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/kestrel-bench-XXXXXX";
    // mkdtemp writes the final name into its argument, which is why tmpl is a writable array and
    // not a string literal.
    const std::string dir = mkdtemp(tmpl);
    writeCapture(dir + "/rx.raw", 30);
    writeBeacon(dir + "/beacon.wav", 60);
    FILE *rc = fopen((dir + "/.asoundrc").c_str(), "w");
    fprintf(rc,
            "pcm.radiotx { type file; slave.pcm \"null\"; file \"/dev/null\"; format \"raw\" }\n"
            "pcm.radiorx { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"%s/rx.raw\"; format \"raw\" }\n"
            "pcm.radio { type asym; playback.pcm \"radiotx\"; capture.pcm \"radiorx\" }\n",
            dir.c_str());
    fclose(rc);
    // ALSA looks for .asoundrc under HOME when it loads its configuration, so the file must be
    // closed and HOME set before the sound system starts and lists its devices.
    setenv("HOME", dir.c_str(), 1);

    // Static storage lets the timed lambdas below use st without capturing it.
    static Station st;
    snprintf(st.cfg.waveFileWritePath, sizeof st.cfg.waveFileWritePath, "%s", dir.c_str());
    snprintf(st.cfg.txFileName, sizeof st.cfg.txFileName, "%s/beacon.wav", dir.c_str());
    initSoundSystem(false);
    int radio = -1;
    for (int i = 0; i < Pa_GetDeviceCount(); i++)
        if (std::string(Pa_GetDeviceInfo(i)->name) == "radio") radio = i;
    if (radio < 0) {
        fprintf(stderr, "bench: the simulated device did not appear\n");
        return 1;
    }
    st.cfg.devNum = radio;
    openModem(st);
    createFifosAndConverters(st);
    openSoundCard(st);
    prepareTransmitPath(st);
    prepareReceivePath(st);

    // Receive while recording and capturing, the heaviest receive case.
    triggered = 1;
    startRecording(st);
    const int rxPasses = 150;  // 24 s of audio
    double rx = microsecondsPerCall(rxPasses, [] { receiveBlock(st); });
    closeRecordings(st, noReport);

    // Transmit: replay of the captured frames, then the beacon file.
    openBeaconFile(st);
    const int held = static_cast<int>((st.rxDataPtr - st.rxData.data()) / st.bits_per_modem_frame);
    // With no frames held one pass is still timed, which keeps the division by calls valid.
    double replay = microsecondsPerCall(held > 0 ? held : 1, [] { transmitBlock(st); });
    double beacon = microsecondsPerCall(150, [] { transmitBlock(st); });

    // The yardstick for the figures below: of a 160 ms pass, 8000 us of work would be 5 %.
    printf("700D, pass duration %.0f ms\n", st.dT * 1000);
    printf("receive pass (recording, capturing): %8.0f us\n", rx);
    printf("transmit pass, parrot replay (%d frames): %8.0f us\n", held, replay);
    printf("transmit pass, beacon file:          %8.0f us\n", beacon);
    closeSoundCard(st);
    std::string cleanup = "rm -rf '" + dir + "'";
    // The exit status tells only whether the scratch directory was removed; the timings never
    // change it.
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
