// Sound-card stream, block conversion and the device list.
#include "card/soundcard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "base/log.h"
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
        logLine(logError, "Port Audio failed to initialize");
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
        logLine(logError, "Couldn't initialise sound device\n");
        exit(1);
    }
    st.deviceInfo = Pa_GetDeviceInfo(devNum);
    if (st.deviceInfo == nullptr) {
        logLine(logError, "Couldn't get device info from Port Audio for device: %d\n", devNum);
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
        logLine(logError, "Couldn't initialise sound device\n");
        exit(1);
    }
    if (Pa_StartStream(st.stream) != paNoError) {
        logLine(logError, "Couldn't start sound device\n");
        exit(1);
    }
    st.outputRoom = Pa_GetStreamWriteAvailable(st.stream);
    // PortAudio's JACK ring says it has no room before its first cycle; it
    // holds at least the next power of two of the latency asked for.
    if (st.cardIsFloat) {
        long ring = 1;
        while (ring < outputParameters.suggestedLatency * st.cfg.fssc) ring *= 2;
        st.outputRoom = std::max(st.outputRoom, ring);
    }
}

// The longest the output is taken to hold, in seconds: the transmitter
// stays keyed no longer than this after a transmission has ended.
constexpr double maxOutputTail = 2.0;

// Overflow and underflow are reported and the loop goes on; any other
// result means the card is gone (false).
static bool checkCardResult(Station &st, PaError err, const char *call) {
    if (err == paNoError || err == paInputOverflowed || err == paOutputUnderflowed) return true;
    char what[160];
    snprintf(what, sizeof what, "%s failed: %s", call, Pa_GetErrorText(err));
    cardLost(st, what);
    return false;
}

// A read that returns without writing a sample (a driver that claims a
// block it never delivered) is known by a few cells spread over the block:
// each is set, before the read, to a value it did not hold, so that no
// input, railed or constant, can leave all of them as they were set. A
// float card's cells are set to NaN, which no real card sends.
constexpr size_t probeCount = 16;
static size_t probeCell[probeCount];
static short probeValue[probeCount];
static size_t probesSet = 0;

static void setProbes(Station &st, size_t cells) {
    probesSet = std::min(probeCount, cells);
    for (size_t k = 0; k < probesSet; k++) {
        const size_t at = k * cells / probesSet + (cells / probesSet) / 2;
        probeCell[k] = at;
        if (st.cardIsFloat) {
            st.cardFloat[at] = NAN;
        } else {
            probeValue[k] = static_cast<short>(st.stereo[at] ^ 0x4d2b);
            st.stereo[at] = probeValue[k];
        }
    }
}

static bool probesUntouched(const Station &st) {
    for (size_t k = 0; k < probesSet; k++) {
        const size_t at = probeCell[k];
        if (st.cardIsFloat ? !std::isnan(st.cardFloat[at]) : st.stereo[at] != probeValue[k]) return false;
    }
    return true;
}

enum class BlockRead { audio, nothing, ended, lost };

// A capture that has ended (ALSA's file plugin at the end of its file, a
// FIFO whose writer is gone) does not fail the read: on every read the
// plugin says an error ("invalid frames 0") and hands back stale buffers,
// which repeat exactly only when the last audio was silence. A live card
// reads without a word from the library, whatever its input carries, so a
// read that came with a library message holds no audio the station trusts;
// when every read does for cardDeadline, the card is lost.
static BlockRead readStereoBlock(Station &st) {
    const size_t cells = static_cast<size_t>(st.n48) * st.inputChannels;
    PaError err;
    const unsigned long messagesBefore = libraryMessageCount();
    setProbes(st, cells);
    cardCallBegin("reading a block");
    if (!st.cardIsFloat) {
        err = Pa_ReadStream(st.stream, st.stereo.data(), st.n48);
    } else {
        err = Pa_ReadStream(st.stream, st.cardFloat.data(), st.n48);
    }
    cardCallEnd();
    if (!checkCardResult(st, err, "reading a block")) return BlockRead::lost;
    if (libraryMessageCount() != messagesBefore) return BlockRead::ended;
    if (probesUntouched(st)) return BlockRead::nothing;
    if (st.cardIsFloat) {
        for (size_t i = 0; i < cells; i++) {
            // a probe that a short read left as it was set is no sample
            float v = std::isnan(st.cardFloat[i]) ? -32768.0f : std::round(st.cardFloat[i] * 32768.0f);
            st.stereo[i] = static_cast<short>(std::clamp(v, -32768.0f, 32767.0f));
        }
    }
    return BlockRead::audio;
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

// An input held at full scale is audio (a rig's audio pegged by RF, a DC
// fault), but worth one line: the operator has a level to mend. Only a
// block whose first cell is at full scale is looked at whole.
static bool heldAt(const Station &st, int step, short value) {
    for (int j = 0; j < st.n48; j++)
        if (st.stereo[step * j] != value) return false;
    return true;
}

static void noteStuckInput(const Station &st, int step) {
    static float stuckSeconds = 0.0f;
    static bool said = false;
    if (said) return;
    const short first = st.stereo[0];
    if (!((first == -32768 || first == 32767) && heldAt(st, step, first))) {
        stuckSeconds = 0.0f;
        return;
    }
    stuckSeconds += st.dT;
    if (stuckSeconds < cardDeadline) return;
    logLine(logWarning, "input stuck at %d for %.0f s, check the audio level\n", first, cardDeadline);
    said = true;
}

bool readCardBlock(Station &st) {
    const BlockRead got = readStereoBlock(st);
    if (got != BlockRead::audio) {
        if (got == BlockRead::lost || !st.lostMeans.empty()) return false;
        noteEmptyRead(st, got == BlockRead::ended ? "capture ended: every read for 2 s came with an error and no audio"
                                                  : "reads returned no audio for 2 s");
        return false;
    }
    noteBlockDelivered();
    // the left channel of a stereo block, read in place
    const int step = st.inputChannels == 2 ? 2 : 1;
    noteStuckInput(st, step);

    st.n8m_out = resampleChannel(st.rxsrc, st.rxfsm.data(), st.stereo.data(), step, st.fsm, st.cfg.fssc, st.n8m,
                                 st.n48);

    short peak = 0;
    for (int i = 0; i < st.n8m_out; i++) peak = std::max(peak, st.rxfsm[i]);
    st.peak = peak;

    for (Modem &m : st.modems) codec2_fifo_write(m.fifo, st.rxfsm.data(), st.n8m_out);
    return true;
}

// The room the output buffer has now; the most ever seen is its size.
static long outputRoomNow(Station &st) {
    const long room = Pa_GetStreamWriteAvailable(st.stream);
    st.outputRoom = std::max(st.outputRoom, room);
    return room;
}

static void noteOutputQueued(Station &st) {
    st.roomAfterWrite = outputRoomNow(st);
    st.lastWriteTime = Pa_GetStreamTime(st.stream);
    st.tailPassSeconds = 0.0f;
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
    noteOutputQueued(st);
}

// What the JACK server holds past PortAudio's ring: the latency PortAudio
// reports. PipeWire's JACK makes it count that in 32 bits that wrap around
// (a day and 139 ms); the figure is taken modulo the wrap. ALSA's figure is
// a part of the buffer already counted.
static double latencyPastBuffer(const Station &st) {
    const PaStreamInfo *info = Pa_GetStreamInfo(st.stream);
    if (!st.cardIsFloat || info == nullptr) return 0.0;
    const double wrap = 4294967296.0 / st.cfg.fssc;
    double latency = info->outputLatency;
    if (latency >= wrap / 2) latency -= wrap;
    return latency >= 0.0 && latency <= maxOutputTail ? latency : 0.0;
}

// A sound server (PulseAudio, PipeWire, JACK) takes the stream's buffer in
// periods of its own and holds one more before the sink plays it:
// PipeWire's are up to 2048 frames, 43 ms at 48 kHz. Twice that is allowed.
// A card ALSA drives itself (hw:, plughw:) has only its own transfers, a
// few ms on USB.
static double serverPeriod(const Station &st) {
    const bool direct = !st.cardIsFloat && std::strstr(st.deviceInfo->name, "hw:") != nullptr;
    return direct ? 0.02 : 0.1;
}

bool outputPlayed(Station &st) {
    if (st.roomAfterWrite < 0 || outputRoomNow(st) < 0) return true;
    const long queued = st.outputRoom - st.roomAfterWrite;
    if (queued <= 0) return true;
    const double due = std::min(maxOutputTail, static_cast<double>(queued) / st.cfg.fssc +
                                                   latencyPastBuffer(st) + serverPeriod(st));
    const double now = Pa_GetStreamTime(st.stream);
    if (now == 0.0 || now - st.lastWriteTime >= due) return true;
    // A stream clock that stands still must not hold the transmitter: the
    // passes' own audio time ends the wait as well.
    st.tailPassSeconds += st.dT;
    return st.tailPassSeconds >= maxOutputTail;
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
        logLine(logError, "Couldn't stop sound device\n");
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
    logOut(logInfo, "Num                                               Name      API   InCh  OutCh  DefFs\n");
    logOut(logInfo, "====================================================================================\n");
    for (int i = 0; i < count; i++) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        if (info == nullptr) {
            logLine(logError, "Couldn't open devNum: %d\n", i);
            break;
        }
        const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
        logOut(logInfo, " %2d %50s %8s %6d %6d %6d\n", i, info->name, api ? api->name : "", info->maxInputChannels,
               info->maxOutputChannels, static_cast<int>(info->defaultSampleRate));
    }
    fflush(stdout);
}
