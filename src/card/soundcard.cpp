// Sound-card stream, block conversion and the device list.
#include "card/soundcard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/fatal.h"
#include "station.h"
#include "card/cardwatch.h"
#include "card/probechatter.h"
#include "card/resample.h"

void initSoundSystem(bool showChatter) {
    if (showChatter)
        showLibraryMessages();
    else
        hideProbeChatter();
    const PaError err = Pa_Initialize();
    showLibraryMessages();
    if (err != paNoError) {
        fprintf(stderr, "Port Audio failed to initialize");
        exit(1);
    }
}

void createConverters(Station &st) {
    int src_error = 0;
    SRC_STATE *rxsrc = src_new(SRC_SINC_FASTEST, 1, &src_error);
    fatalCheck(rxsrc != NULL);
    SRC_STATE *txsrc = src_new(SRC_SINC_FASTEST, 1, &src_error);
    fatalCheck(txsrc != NULL);
    SRC_STATE *playsrc = src_new(SRC_SINC_FASTEST, 1, &src_error);
    fatalCheck(playsrc != NULL);
    st.rxsrc = rxsrc;
    st.txsrc = txsrc;
    st.playsrc = playsrc;
}

// The card frames of the longest block any of the modems transmits.
static int largestBlock48(const Station &st) {
    int most = st.n48;
    for (const Modem &m : st.modems) most = std::max(most, m.n48);
    return most;
}

static bool isJackDevice(const PaDeviceInfo *info) {
    const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
    return api != nullptr && api->type == paJACK;
}

// PortAudio's JACK host emulates blocking streams with one ring buffer per
// direction of the next power of two of max(latency x rate, 3 x the JACK
// period) frames, and silently drops what a larger block does not fit. Two
// blocks of latency always fit one.
static double blockingLatency(const Station &st, double deviceDefault) {
    if (!st.cardIsFloat) return deviceDefault;
    return std::max(deviceDefault, 2.0 * largestBlock48(st) / st.cfg.fssc);
}

void openSoundCard(Station &st) {
    const int devNum = st.cfg.devNum;
    // A rate of 0 or below leaves no block to read or write.
    if (st.cfg.fssc <= 0 || st.n48 <= 0) {
        fprintf(stderr, "Couldn't initialise sound device\n");
        exit(1);
    }
    st.deviceInfo = Pa_GetDeviceInfo(devNum);
    if (st.deviceInfo == nullptr) {
        fprintf(stderr, "Couldn't get device info from Port Audio for device: %d\n", devNum);
        exit(1);
    }
    st.inputChannels = st.deviceInfo->maxInputChannels == 1 ? 1 : 2;
    st.outputChannels = st.deviceInfo->maxOutputChannels == 1 ? 1 : 2;

    // PortAudio's JACK host emulates blocking streams with a ring buffer that
    // assumes float stereo frames; any other format overruns its buffers. So
    // a JACK card is driven as float stereo and converted right here.
    PaSampleFormat format = paInt16;
    st.cardIsFloat = isJackDevice(st.deviceInfo);
    // A block transmitted in another mode than the -m one may be longer.
    const size_t blockCells = largestBlock48(st);
    if (st.cardIsFloat) {
        format = paFloat32;
        st.inputChannels = st.outputChannels = 2;
        st.cardFloat.assign(2 * blockCells, 0.0f);
    }

    st.stereo.assign(2 * blockCells, 0);
    st.rx48k.assign(st.n48, 0);
    st.tx48k.assign(blockCells, 0);
    st.rxfsm.assign(std::max(st.n48, st.n8m), 0);

    PaStreamParameters inputParameters {};
    inputParameters.device = devNum;
    inputParameters.channelCount = st.inputChannels;
    inputParameters.sampleFormat = format;
    inputParameters.suggestedLatency = blockingLatency(st, st.deviceInfo->defaultHighInputLatency);
    inputParameters.hostApiSpecificStreamInfo = nullptr;
    PaStreamParameters outputParameters {};
    outputParameters.device = devNum;
    outputParameters.channelCount = st.outputChannels;
    outputParameters.sampleFormat = format;
    outputParameters.suggestedLatency = blockingLatency(st, st.deviceInfo->defaultHighOutputLatency);
    outputParameters.hostApiSpecificStreamInfo = nullptr;

    startCardWatch(devNum, st.deviceInfo->name);
    PaError err = Pa_OpenStream(&st.stream, &inputParameters, &outputParameters,
                                static_cast<double>(st.cfg.fssc), st.n48, paClipOff, nullptr, nullptr);
    if (err != paNoError) {
        fprintf(stderr, "Couldn't initialise sound device\n");
        exit(1);
    }
    if (Pa_StartStream(st.stream) != paNoError) {
        fprintf(stderr, "Couldn't start sound device\n");
        exit(1);
    }
}

// Overflow and underflow are reported and the loop goes on; any other
// result means the card is gone (false).
static bool checkCardResult(Station &st, PaError err, const char *call) {
    if (err == paNoError || err == paInputOverflowed || err == paOutputUnderflowed) return true;
    char what[160];
    snprintf(what, sizeof what, "%s failed: %s", call, Pa_GetErrorText(err));
    cardLost(st, what);
    return false;
}

// A read that returns without writing a sample leaves this value in every
// cell; no working card delivers a whole block of it.
constexpr short unreadSample = -32768;

// A capture that has ended (ALSA's file plugin at the end of its file, a
// FIFO whose writer is gone) does not fail the read: the plugin says an
// error and hands back its last buffer again. Such a block is no audio. A
// block equal to the one before alone is no sign (a muted card gives the
// same zeros every time), nor is a message alone; both together are.
static unsigned long long blockHash(const short *cells, size_t count) {
    unsigned long long h = 1469598103934665603ull;
    for (size_t i = 0; i < count; i++) {
        h ^= static_cast<unsigned short>(cells[i]);
        h *= 1099511628211ull;
    }
    return h;
}

static unsigned long long previousBlock = 0;
static bool staleBlock = false;

static bool readStereoBlock(Station &st) {
    const size_t cells = static_cast<size_t>(st.n48) * st.inputChannels;
    PaError err;
    const unsigned long messagesBefore = libraryMessageCount();
    cardCallBegin("reading a block");
    if (!st.cardIsFloat) {
        std::fill(st.stereo.begin(), st.stereo.begin() + cells, unreadSample);
        err = Pa_ReadStream(st.stream, st.stereo.data(), st.n48);
    } else {
        std::fill(st.cardFloat.begin(), st.cardFloat.begin() + cells, NAN);
        err = Pa_ReadStream(st.stream, st.cardFloat.data(), st.n48);
        for (size_t i = 0; i < cells; i++) {
            // NaN stays unread; a real float card never sends it.
            float v = std::isnan(st.cardFloat[i]) ? -32768.0f : std::round(st.cardFloat[i] * 32768.0f);
            st.stereo[i] = static_cast<short>(std::clamp(v, -32768.0f, 32767.0f));
        }
    }
    cardCallEnd();
    if (!checkCardResult(st, err, "reading a block")) return false;
    const unsigned long long hash = blockHash(st.stereo.data(), cells);
    staleBlock = hash == previousBlock && libraryMessageCount() != messagesBefore;
    previousBlock = hash;
    if (staleBlock) return false;
    return !std::all_of(st.stereo.begin(), st.stereo.begin() + cells, [](short v) { return v == unreadSample; });
}

static void writeStereoBlock(Station &st, int frames) {
    PaError err;
    cardCallBegin("writing a block");
    if (!st.cardIsFloat) {
        err = Pa_WriteStream(st.stream, st.stereo.data(), frames);
    } else {
        for (int i = 0; i < 2 * frames; i++) st.cardFloat[i] = st.stereo[i] / 32768.0f;
        err = Pa_WriteStream(st.stream, st.cardFloat.data(), frames);
    }
    cardCallEnd();
    checkCardResult(st, err, "writing a block");
}

bool readCardBlock(Station &st) {
    if (!readStereoBlock(st)) {
        if (!st.lostMeans.empty()) return false;
        noteEmptyRead(st, staleBlock ? "capture ended: the last block again, with an error, on every read for 2 s"
                                     : "reads returned no audio for 2 s");
        return false;
    }
    noteBlockDelivered();
    const int step = st.inputChannels == 2 ? 2 : 1;
    for (int j = 0; j < st.n48; j++) st.rx48k[j] = st.stereo[step * j];

    st.n8m_out = resample(st.rxsrc, st.rxfsm.data(), st.rx48k.data(), st.fsm, st.cfg.fssc, st.n8m, st.n48);

    st.peak = 0;
    for (int i = 0; i < st.n8m_out; i++)
        if (st.rxfsm[i] > st.peak) st.peak = st.rxfsm[i];

    for (Modem &m : st.modems) codec2_fifo_write(m.fifo, st.rxfsm.data(), st.n8m_out);
    return true;
}

void writeCardBlock(Station &st) {
    const Modem &tx = *st.txModem;
    st.n48_out = resample(st.txsrc, st.tx48k.data(), st.mod_out.data(), st.cfg.fssc, st.fsm, tx.n48, tx.n8m);
    for (int j = 0; j < st.n48_out; j++) {
        if (st.outputChannels == 2) {
            st.stereo[2 * j] = st.tx48k[j];
            st.stereo[2 * j + 1] = st.tx48k[j];
        } else {
            st.stereo[j] = st.tx48k[j];
        }
    }
    writeStereoBlock(st, st.n48_out);
}

void abortSoundCard(Station &st) {
    // Stopping would wait for the card to play out; abort does not, and the
    // watch thread ends the process if even that hangs.
    if (st.stream == nullptr) return;
    cardCallBegin("aborting the stream");
    Pa_AbortStream(st.stream);
    cardCallEnd();
}

void closeSoundCard(Station &st) {
    // The watch thread ends the process if a card that stopped taking
    // samples keeps the stop from returning.
    cardCallBegin("stopping the stream");
    const PaError err = Pa_StopStream(st.stream);
    cardCallEnd();
    if (err != paNoError) {
        fprintf(stderr, "Couldn't stop sound device\n");
        exit(1);
    }
    cardCallBegin("closing the stream");
    Pa_CloseStream(st.stream);
    st.stream = nullptr;
    Pa_Terminate();
    cardCallEnd();
}

void destroyConverters(Station &st) {
    src_delete(st.rxsrc);
    src_delete(st.txsrc);
    src_delete(st.playsrc);
    st.rxsrc = st.txsrc = st.playsrc = nullptr;
}

void listAudioDevices() {
    int count = Pa_GetDeviceCount();
    printf("Num                                               Name      API   InCh  OutCh  DefFs\n");
    printf("====================================================================================\n");
    for (int i = 0; i < count; i++) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        if (info == nullptr) {
            fprintf(stderr, "Couldn't open devNum: %d\n", i);
            break;
        }
        const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
        printf(" %2d %50s %8s %6d %6d %6d\n", i, info->name, api ? api->name : "", info->maxInputChannels,
               info->maxOutputChannels, static_cast<int>(info->defaultSampleRate));
    }
    fflush(stdout);
}
