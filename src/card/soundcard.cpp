// Sound-card stream, block conversion and the device list.
#include "card/soundcard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/settings.h"
#include "card/cardedge.h"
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

void createConverters(CardEdge &card) {
    int src_error = 0;
    SRC_STATE *rxsrc = src_new(SRC_SINC_FASTEST, 1, &src_error);
    fatalCheck(rxsrc != NULL);
    SRC_STATE *txsrc = src_new(SRC_SINC_FASTEST, 1, &src_error);
    fatalCheck(txsrc != NULL);
    SRC_STATE *playsrc = src_new(SRC_SINC_FASTEST, 1, &src_error);
    fatalCheck(playsrc != NULL);
    card.rxsrc = rxsrc;
    card.txsrc = txsrc;
    card.playsrc = playsrc;
}

static bool isJackDevice(const PaDeviceInfo *info) {
    const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
    return api != nullptr && api->type == paJACK;
}

// PortAudio's JACK host emulates blocking streams with one ring buffer per
// direction of the next power of two of max(latency x rate, 3 x the JACK
// period) frames, and silently drops what a larger block does not fit. Two
// blocks of latency always fit one.
static double blockingLatency(const CardEdge &card, const StationConfig &cfg, int largestBlock48,
                              double deviceDefault) {
    if (!card.cardIsFloat) return deviceDefault;
    return std::max(deviceDefault, 2.0 * largestBlock48 / cfg.fssc);
}

void openSoundCard(CardEdge &card, const StationConfig &cfg, const CardBlock &blk, int largestBlock48) {
    const int devNum = cfg.devNum;
    // A rate of 0 or below leaves no block to read or write.
    if (cfg.fssc <= 0 || blk.n48 <= 0) {
        logLine(logError, "Couldn't initialise sound device\n");
        exit(1);
    }
    card.deviceInfo = Pa_GetDeviceInfo(devNum);
    if (card.deviceInfo == nullptr) {
        logLine(logError, "Couldn't get device info from Port Audio for device: %d\n", devNum);
        exit(1);
    }
    card.inputChannels = card.deviceInfo->maxInputChannels == 1 ? 1 : 2;
    card.outputChannels = card.deviceInfo->maxOutputChannels == 1 ? 1 : 2;

    // PortAudio's JACK host emulates blocking streams with a ring buffer that
    // assumes float stereo frames; any other format overruns its buffers. So
    // a JACK card is driven as float stereo and converted right here.
    PaSampleFormat format = paInt16;
    card.cardIsFloat = isJackDevice(card.deviceInfo);
    // A block transmitted in another mode than the -m one may be longer.
    const size_t blockCells = largestBlock48;
    if (card.cardIsFloat) {
        format = paFloat32;
        card.inputChannels = card.outputChannels = 2;
        card.cardFloat.assign(2 * blockCells, 0.0f);
    }

    card.stereo.assign(2 * blockCells, 0);
    card.tx48k.assign(blockCells, 0);
    card.rxfsm.assign(std::max(blk.n48, blk.n8m), 0);

    PaStreamParameters inputParameters {};
    inputParameters.device = devNum;
    inputParameters.channelCount = card.inputChannels;
    inputParameters.sampleFormat = format;
    inputParameters.suggestedLatency =
        blockingLatency(card, cfg, largestBlock48, card.deviceInfo->defaultHighInputLatency);
    inputParameters.hostApiSpecificStreamInfo = nullptr;
    PaStreamParameters outputParameters {};
    outputParameters.device = devNum;
    outputParameters.channelCount = card.outputChannels;
    outputParameters.sampleFormat = format;
    outputParameters.suggestedLatency =
        blockingLatency(card, cfg, largestBlock48, card.deviceInfo->defaultHighOutputLatency);
    outputParameters.hostApiSpecificStreamInfo = nullptr;

    startCardWatch(devNum, card.deviceInfo->name);
    PaError err = Pa_OpenStream(&card.stream, &inputParameters, &outputParameters,
                                static_cast<double>(cfg.fssc), blk.n48, paClipOff, nullptr, nullptr);
    if (err != paNoError) {
        logLine(logError, "Couldn't initialise sound device\n");
        exit(1);
    }
    if (Pa_StartStream(card.stream) != paNoError) {
        logLine(logError, "Couldn't start sound device\n");
        exit(1);
    }
    card.outputRoom = Pa_GetStreamWriteAvailable(card.stream);
    // PortAudio's JACK ring says it has no room before its first cycle; it
    // holds at least the next power of two of the latency asked for.
    if (card.cardIsFloat) {
        long ring = 1;
        while (ring < outputParameters.suggestedLatency * cfg.fssc) ring *= 2;
        card.outputRoom = std::max(card.outputRoom, ring);
    }
}

// The longest the output is taken to hold, in seconds: the transmitter
// stays keyed no longer than this after a transmission has ended.
constexpr double maxOutputTail = 2.0;

// Overflow and underflow are reported and the loop goes on; any other
// result means the card is gone (false).
static bool checkCardResult(std::string &lostMeans, PaError err, const char *call) {
    if (err == paNoError || err == paInputOverflowed || err == paOutputUnderflowed) return true;
    char what[160];
    snprintf(what, sizeof what, "%s failed: %s", call, Pa_GetErrorText(err));
    cardLost(lostMeans, what);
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

static void setProbes(CardEdge &card, size_t cells) {
    probesSet = std::min(probeCount, cells);
    for (size_t k = 0; k < probesSet; k++) {
        const size_t at = k * cells / probesSet + (cells / probesSet) / 2;
        probeCell[k] = at;
        if (card.cardIsFloat) {
            card.cardFloat[at] = NAN;
        } else {
            probeValue[k] = static_cast<short>(card.stereo[at] ^ 0x4d2b);
            card.stereo[at] = probeValue[k];
        }
    }
}

static bool probesUntouched(const CardEdge &card) {
    for (size_t k = 0; k < probesSet; k++) {
        const size_t at = probeCell[k];
        if (card.cardIsFloat ? !std::isnan(card.cardFloat[at]) : card.stereo[at] != probeValue[k]) return false;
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
static BlockRead readStereoBlock(CardEdge &card, const CardBlock &blk, std::string &lostMeans) {
    const size_t cells = static_cast<size_t>(blk.n48) * card.inputChannels;
    PaError err;
    const unsigned long messagesBefore = libraryMessageCount();
    setProbes(card, cells);
    cardCallBegin("reading a block");
    if (!card.cardIsFloat) {
        err = Pa_ReadStream(card.stream, card.stereo.data(), blk.n48);
    } else {
        err = Pa_ReadStream(card.stream, card.cardFloat.data(), blk.n48);
    }
    cardCallEnd();
    if (!checkCardResult(lostMeans, err, "reading a block")) return BlockRead::lost;
    if (libraryMessageCount() != messagesBefore) return BlockRead::ended;
    if (probesUntouched(card)) return BlockRead::nothing;
    if (card.cardIsFloat) {
        for (size_t i = 0; i < cells; i++) {
            // a probe that a short read left as it was set is no sample
            float v = std::isnan(card.cardFloat[i]) ? -32768.0f : std::round(card.cardFloat[i] * 32768.0f);
            card.stereo[i] = static_cast<short>(std::clamp(v, -32768.0f, 32767.0f));
        }
    }
    return BlockRead::audio;
}

static void writeStereoBlock(CardEdge &card, int frames, std::string &lostMeans) {
    PaError err;
    cardCallBegin("writing a block");
    if (!card.cardIsFloat) {
        err = Pa_WriteStream(card.stream, card.stereo.data(), frames);
    } else {
        for (int i = 0; i < 2 * frames; i++) card.cardFloat[i] = card.stereo[i] / 32768.0f;
        err = Pa_WriteStream(card.stream, card.cardFloat.data(), frames);
    }
    cardCallEnd();
    checkCardResult(lostMeans, err, "writing a block");
}

// An input held at full scale is audio (a rig's audio pegged by RF, a DC
// fault), but worth one line: the operator has a level to mend. Only a
// block whose first cell is at full scale is looked at whole.
static bool heldAt(const CardEdge &card, int frames, int step, short value) {
    for (int j = 0; j < frames; j++)
        if (card.stereo[step * j] != value) return false;
    return true;
}

static void noteStuckInput(const CardEdge &card, const CardBlock &blk, int step) {
    static float stuckSeconds = 0.0f;
    static bool said = false;
    if (said) return;
    const short first = card.stereo[0];
    if (!((first == -32768 || first == 32767) && heldAt(card, blk.n48, step, first))) {
        stuckSeconds = 0.0f;
        return;
    }
    stuckSeconds += blk.dT;
    if (stuckSeconds < cardDeadline) return;
    logLine(logWarning, "input stuck at %d for %.0f s, check the audio level\n", first, cardDeadline);
    said = true;
}

bool readCardBlock(CardEdge &card, const StationConfig &cfg, const CardBlock &blk, std::string &lostMeans) {
    const BlockRead got = readStereoBlock(card, blk, lostMeans);
    if (got != BlockRead::audio) {
        if (got == BlockRead::lost || !lostMeans.empty()) return false;
        noteEmptyRead(lostMeans, got == BlockRead::ended
                                     ? "capture ended: every read for 2 s came with an error and no audio"
                                     : "reads returned no audio for 2 s");
        return false;
    }
    noteBlockDelivered();
    // the left channel of a stereo block, read in place
    const int step = card.inputChannels == 2 ? 2 : 1;
    noteStuckInput(card, blk, step);

    card.n8m_out = resampleChannel(card.rxsrc, card.rxfsm.data(), card.stereo.data(), step, blk.fsm, cfg.fssc, blk.n8m,
                                 blk.n48);

    short peak = 0;
    for (int i = 0; i < card.n8m_out; i++) peak = std::max(peak, card.rxfsm[i]);
    card.peak = peak;

    return true;
}

// The room the output buffer has now; the most ever seen is its size.
static long outputRoomNow(CardEdge &card) {
    const long room = Pa_GetStreamWriteAvailable(card.stream);
    card.outputRoom = std::max(card.outputRoom, room);
    return room;
}

static void noteOutputQueued(CardEdge &card) {
    card.roomAfterWrite = outputRoomNow(card);
    card.lastWriteTime = Pa_GetStreamTime(card.stream);
    card.tailPassSeconds = 0.0f;
}

void writeCardBlock(CardEdge &card, const StationConfig &cfg, const short *modOut, const CardBlock &tx,
                    std::string &lostMeans) {
    card.n48_out = resample(card.txsrc, card.tx48k.data(), modOut, cfg.fssc, tx.fsm, tx.n48, tx.n8m);
    for (int j = 0; j < card.n48_out; j++) {
        if (card.outputChannels == 2) {
            card.stereo[2 * j] = card.tx48k[j];
            card.stereo[2 * j + 1] = card.tx48k[j];
        } else {
            card.stereo[j] = card.tx48k[j];
        }
    }
    writeStereoBlock(card, card.n48_out, lostMeans);
    noteOutputQueued(card);
}

// What the JACK server holds past PortAudio's ring: the latency PortAudio
// reports. PipeWire's JACK makes it count that in 32 bits that wrap around
// (a day and 139 ms); the figure is taken modulo the wrap. ALSA's figure is
// a part of the buffer already counted.
static double latencyPastBuffer(const CardEdge &card, const StationConfig &cfg) {
    const PaStreamInfo *info = Pa_GetStreamInfo(card.stream);
    if (!card.cardIsFloat || info == nullptr) return 0.0;
    const double wrap = 4294967296.0 / cfg.fssc;
    double latency = info->outputLatency;
    if (latency >= wrap / 2) latency -= wrap;
    return latency >= 0.0 && latency <= maxOutputTail ? latency : 0.0;
}

// A sound server (PulseAudio, PipeWire, JACK) takes the stream's buffer in
// periods of its own and holds one more before the sink plays it:
// PipeWire's are up to 2048 frames, 43 ms at 48 kHz. Twice that is allowed.
// A card ALSA drives itself (hw:, plughw:) has only its own transfers, a
// few ms on USB.
static double serverPeriod(const CardEdge &card) {
    const bool direct = !card.cardIsFloat && std::strstr(card.deviceInfo->name, "hw:") != nullptr;
    return direct ? 0.02 : 0.1;
}

bool outputPlayed(CardEdge &card, const StationConfig &cfg, float dT) {
    if (card.roomAfterWrite < 0 || outputRoomNow(card) < 0) return true;
    const long queued = card.outputRoom - card.roomAfterWrite;
    if (queued <= 0) return true;
    const double due = std::min(maxOutputTail, static_cast<double>(queued) / cfg.fssc +
                                                   latencyPastBuffer(card, cfg) + serverPeriod(card));
    const double now = Pa_GetStreamTime(card.stream);
    if (now == 0.0 || now - card.lastWriteTime >= due) return true;
    // A stream clock that stands still must not hold the transmitter: the
    // passes' own audio time ends the wait as well.
    card.tailPassSeconds += dT;
    return card.tailPassSeconds >= maxOutputTail;
}

void abortSoundCard(CardEdge &card) {
    // Stopping would wait for the card to play out; abort does not, and the
    // watch thread ends the process if even that hangs.
    if (card.stream == nullptr) return;
    cardCallBegin("aborting the stream");
    Pa_AbortStream(card.stream);
    cardCallEnd();
}

void closeSoundCard(CardEdge &card) {
    // The watch thread ends the process if a card that stopped taking
    // samples keeps the stop from returning.
    cardCallBegin("stopping the stream");
    const PaError err = Pa_StopStream(card.stream);
    cardCallEnd();
    if (err != paNoError) {
        logLine(logError, "Couldn't stop sound device\n");
        exit(1);
    }
    cardCallBegin("closing the stream");
    Pa_CloseStream(card.stream);
    card.stream = nullptr;
    Pa_Terminate();
    cardCallEnd();
}

void destroyConverters(CardEdge &card) {
    src_delete(card.rxsrc);
    src_delete(card.txsrc);
    src_delete(card.playsrc);
    card.rxsrc = card.txsrc = card.playsrc = nullptr;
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
