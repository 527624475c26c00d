// Transmit pass: replay, network audio, beacon file.
#include "over/transmit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/globals.h"
#include "base/log.h"
#include "base/safeopen.h"
#include "station.h"
#include "modem/codec2edge.h"
#include "outputs/netfifo.h"
#include "modem/reliabletext.h"
#include "over/capture.h"
#include "card/resample.h"
#include "over/spokenreport.h"
#include "modem/textchannel.h"

void prepareTransmitPath(Station &st) {
    // Sized for whichever modem the transmission goes out in.
    size_t modemCells = 0, speechCells = 0;
    for (const Modem &m : st.modems.all) {
        modemCells = std::max({modemCells, static_cast<size_t>(freedv_get_n_max_modem_samples(m.f)),
                               static_cast<size_t>(m.n8m)});
        speechCells = std::max({speechCells, static_cast<size_t>(freedv_get_n_speech_samples(m.f)),
                                static_cast<size_t>(m.n8m)});
    }
    st.mod_out.assign(modemCells, 0);
    st.mod_out_comp.assign(modemCells, COMP{0.0f, 0.0f});
    st.speech_in.assign(speechCells, 0);
}

SNDFILE *openPlayFile(const char *fileName, int *sfFs, int *channels) {
    // A FIFO or a device in the beacon's place would hold the station,
    // keyed, in open() or in the first read: only a regular file is read.
    const int fd = openRegularForReading(fileName);
    if (fd < 0) {
        logLine(logError, " %s Couldn't open: %s\n", errno == EINVAL ? "Not a regular file." : strerror(errno),
                fileName);
        return nullptr;
    }
    SF_INFO sfInfo {};
    sfInfo.format = 0;
    SNDFILE *file = sf_open_fd(fd, SFM_READ, &sfInfo, SF_TRUE);
    if (file == nullptr) {
        logLine(logError, " %s Couldn't open: %s\n", sf_strerror(nullptr), fileName);
        return nullptr;
    }
    // A rate the converter cannot bring to 8000 Hz would feed it nonsense.
    if (sfInfo.samplerate <= 0 || !src_is_valid_ratio(8000.0 / sfInfo.samplerate)) {
        logLine(logError, " %s Couldn't open: %s\n", "Unsupported sample rate.", fileName);
        sf_close(file);
        return nullptr;
    }
    *sfFs = sfInfo.samplerate;
    if (channels != nullptr) *channels = sfInfo.channels;
    return file;
}

void openBeaconFile(Station &st) {
    st.sfPlayFile = openPlayFile(st.cfg.txFileName, &st.sfFs, &st.sfChannels);
    if (st.sfPlayFile == nullptr) return;
    st.nsf = static_cast<unsigned>(static_cast<long long>(freedv_get_n_speech_samples(st.modems.txModem->f)) * st.sfFs /
                                   8000);
    if (st.insf.size() < st.nsf) st.insf.resize(st.nsf);
    if (st.sfChannels > 1 && st.insfFrames.size() < static_cast<size_t>(st.nsf) * st.sfChannels)
        st.insfFrames.resize(static_cast<size_t>(st.nsf) * st.sfChannels);
}

// nsf samples of the beacon file's first channel, at the file's own pace
// whatever the number of its channels; fewer at its end.
static unsigned readBeaconSamples(Station &st) {
    if (st.sfChannels <= 1) return static_cast<unsigned>(sf_read_short(st.sfPlayFile, st.insf.data(), st.nsf));
    const auto frames = static_cast<unsigned>(sf_readf_short(st.sfPlayFile, st.insfFrames.data(), st.nsf));
    for (unsigned i = 0; i < frames; i++) st.insf[i] = st.insfFrames[static_cast<size_t>(i) * st.sfChannels];
    return frames;
}

static bool capturedDataHeld(const Station &st) { return st.rxDataPtr != st.rxData.data(); }

// One captured frame back on the air, exactly as it was received.
static bool replayFrame(Station &st) {
    const Modem &tx = *st.modems.txModem;
    if (st.rxDataCnt + tx.replayBits > st.rxDataPtr) {
        emptyCapture(st);
        return false;
    }
    const int samples = modulateFrameBits(tx.f, st.rxDataCnt, tx.replayBits, st.mod_out_comp.data());
    st.rxDataCnt += tx.replayBits;
    st.txCnt = static_cast<int>(st.rxDataCnt - st.rxData.data());
    for (int i = 0; i < samples; i++) {
        float sample = std::trunc(st.mod_out_comp[i].real);
        st.mod_out[i] = static_cast<short>(std::clamp(sample, -32768.0f, 32767.0f));
    }
    return true;
}

static bool networkFrame(Station &st) {
    if (nfifoRead(st.speech_in.data(), st.modems.txModem->n8m) != 0) {
        txFromNet = 0;
        return false;
    }
    freedv_tx(st.modems.txModem->f, st.mod_out.data(), st.speech_in.data());
    return true;
}

void closeBeaconFile(Station &st) {
    if (st.sfPlayFile == nullptr) return;
    sf_close(st.sfPlayFile);
    st.sfPlayFile = nullptr;
}

static void beaconDone(Station &st) {
    closeBeaconFile(st);
    st.beaconTimer = 0;
    // Only a raw file that holds the over's frames is named.
    // An answer's end is news; a test transmission's only chatter.
    logLine(triggered ? logInfo : logDebug, "\n== Done Parrot send! %d  %s ==\n", st.txCnt,
            st.rxDataFileHeld ? st.cfg.rxDataFileName : "");
    st.rxDataFileHeld = false;
    st.txCnt = 0;
    triggered = 0;
}

static void beaconFrame(Station &st) {
    std::fill(st.speech_in.begin(), st.speech_in.end(), 0);
    st.n = readBeaconSamples(st);
    std::fill(st.insf.begin() + st.n, st.insf.begin() + st.nsf, 0);
    // A file already at the speech rate needs no converter: a copy is the
    // same speech, without the converter's delay and most of the pass's
    // cost beyond the modem's own.
    if (st.sfFs == 8000)
        std::copy_n(st.insf.begin(), st.nsf, st.speech_in.begin());
    else
        resample(st.card.playsrc, st.speech_in.data(), st.insf.data(), 8000, st.sfFs,
                 freedv_get_n_speech_samples(st.modems.txModem->f), static_cast<int>(st.nsf));
    if (st.n != st.nsf) beaconDone(st);
    freedv_tx(st.modems.txModem->f, st.mod_out.data(), st.speech_in.data());
}

static void dropNetworkAudio(Station &st) {
    txFromNet = 0;
    while (nfifoRead(st.speech_in.data(), st.modems.txModem->n8m) == 0) {
    }
}

bool networkAudioWanted(Station &st) {
    if (!st.netAudioBarred) return txFromNet == 1;
    // Every datagram of the stream that was cut goes on setting txFromNet
    // from the next pass on: until the stream has been quiet, what it sends
    // is dropped here.
    dropNetworkAudio(st);
    if (steadyMilliseconds() - netAudioHeardMs >= netAudioQuietMs) st.netAudioBarred = false;
    return false;
}

// Past the limit every source is treated as used up: the replay, the network
// audio and the beacon file, and the state step then unkeys.
static void endAtTimeLimit(Station &st, bool fromNetwork) {
    logLine(logWarning, "Transmit time limit of %.1f s reached, transmission ended\n", st.cfg.txLimit);
    if (capturedDataHeld(st)) emptyCapture(st);
    if (fromNetwork) {
        st.netAudioBarred = true;
        dropNetworkAudio(st);
    }
    st.holdForReport = false;
    dropSpokenReport();
    if (st.sfPlayFile != nullptr)
        beaconDone(st);
    else
        triggered = 0;
}

bool reportStillDue(const Station &st) {
    if (!st.holdForReport) return false;
    if (spokenReportPending()) return true;
    if (st.modems.txModem->reliable.sending) return !reliableCopiesSent(*st.modems.txModem);
    // 700C has no text channel: there is no copy to wait for.
    return st.modems.txModem->mode != FREEDV_MODE_700C && !wholeCopySent(st.modems.txModem->text);
}

// A frame of the spoken report (silence while it is being synthesised);
// false when there is none, or no more of it.
static bool spokenFrame(Station &st) {
    if (!nextSpokenFrame(st.speech_in.data(), freedv_get_n_speech_samples(st.modems.txModem->f))) return false;
    freedv_tx(st.modems.txModem->f, st.mod_out.data(), st.speech_in.data());
    return true;
}

// Silence in the transmission's mode, which carries its text on.
static void silentFrame(Station &st) {
    std::fill(st.speech_in.begin(), st.speech_in.end(), 0);
    freedv_tx(st.modems.txModem->f, st.mod_out.data(), st.speech_in.data());
}

void transmitBlock(Station &st) {
    st.txTime += st.modems.txModem->dT;
    bool fromNetwork = networkAudioWanted(st);
    if (st.cfg.txLimit > 0.0f && st.txTime > st.cfg.txLimit &&
        (capturedDataHeld(st) || fromNetwork || st.sfPlayFile != nullptr || reportStillDue(st))) {
        endAtTimeLimit(st, fromNetwork);
        fromNetwork = false;
    }
    bool frameMade = false;
    beginFreeTextTx(*st.modems.txModem);
    // The spoken report goes first; the replay and the beacon wait for it.
    const bool speaking = st.holdForReport && spokenFrame(st);
    frameMade = speaking;
    if (!speaking && capturedDataHeld(st)) frameMade = replayFrame(st);
    if (fromNetwork) {
        frameMade = networkFrame(st) || frameMade;
        fromNetwork = txFromNet == 1;
    }
    if (!speaking && st.sfPlayFile != nullptr && !fromNetwork && !capturedDataHeld(st)) {
        beaconFrame(st);
        frameMade = true;
    }
    if (!frameMade && reportStillDue(st)) {
        silentFrame(st);
        frameMade = true;
    }
    endFreeTextTx(*st.modems.txModem);
    // Nothing to send this pass: the card still gets a block, of silence.
    if (!frameMade) std::fill(st.mod_out.begin(), st.mod_out.end(), 0);
    hearOwnTransmission(*st.modems.txModem, st.mod_out.data(), st.modems.txModem->n8m);
}
