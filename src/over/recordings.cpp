// The over's recordings: the three files of an over made under one stem,
// written a second of audio at a time, and closed with the report that ends
// the over.
#include "over/recordings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "base/globals.h"
#include "base/log.h"
#include "base/safeopen.h"
#include "station.h"

// The decoded speech is the codec's rate whatever the modem's.
constexpr int decodedRate = 8000;

// One line per file and over: a full disk must be heard of, not repeated
// every frame.
static void recordingFailed(Station &st, int fault, const char *name, const char *reason) {
    if (st.recordingFaults & fault) return;
    st.recordingFaults |= fault;
    logLine(logError, "Couldn't write: %s (%s)\n", name, reason);
}

// The files are written once per second of audio (and at close), not after
// every frame: a write per frame and file, and the header rewritten with it,
// cost a seek, a write and an inode update each, a few per cent of a
// receive pass. A recording cut off by a killed process or a lost power
// supply therefore holds what came up to its last whole second, its header
// saying so.
static void writeWav(Station &st, SNDFILE *file, int fault, const char *name, std::vector<short> &held) {
    const sf_count_t count = static_cast<sf_count_t>(held.size());
    if (file != nullptr && count > 0) {
        if (sf_write_short(file, held.data(), count) != count) recordingFailed(st, fault, name, sf_strerror(file));
        sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
    held.clear();
}

static void writeHeld(Station &st) {
    writeWav(st, st.sfRecFileFromRadio, fromRadioFault, st.recFileFromRadioName, st.fromRadioHeld);
    writeWav(st, st.sfRecFileDecAudio, decodedFault, st.recFileDecAudioName, st.decodedHeld);
    if (st.frxData && fflush(st.frxData) != 0) recordingFailed(st, rawFault, st.cfg.rxDataFileName, strerror(errno));
    st.heldSamples = 0;
}

void writeRecordings(Station &st, const Modem &m, int k) {
    if (st.sfRecFileFromRadio && k > 0)
        st.fromRadioHeld.insert(st.fromRadioHeld.end(), m.demod_in.data(), m.demod_in.data() + k);
    if (st.sfRecFileDecAudio && m.nout > 0)
        st.decodedHeld.insert(st.decodedHeld.end(), m.speech_out.data() + 2, m.speech_out.data() + 2 + m.nout);
    if (st.frxData) {
        if (m.sync && m.FECerr < st.cfg.FECmax) {
            const size_t bytes = static_cast<size_t>(m.nframes) * m.bytes_per_codec_frame;
            if (fwrite(st.c2packed, 1, bytes, st.frxData) == bytes)
                st.rxDataBytes += static_cast<long>(bytes);
            else
                recordingFailed(st, rawFault, st.cfg.rxDataFileName, strerror(errno));
        }
        st.rxDataCnt = st.rxData.data();
    }
    st.heldSamples += k;
    if (st.heldSamples >= st.modems.all.front().fsm) writeHeld(st);
}

void getTimeStr(char *timeStr) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(timeStr, 80, "%F-%H-%M-%S", &local);
}

// A recording on a descriptor createNewFile made; none (and the descriptor
// closed) when libsndfile cannot begin it.
SNDFILE *openRecFile(int fd, const char *fileName, int sfFs) {
    SF_INFO sfInfo {};
    sfInfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    sfInfo.channels = 1;
    sfInfo.samplerate = sfFs;
    SNDFILE *file = sf_open_fd(fd, SFM_WRITE, &sfInfo, SF_TRUE);
    if (file == nullptr) {
        logLine(logError, " %s Couldn't open: %s\n", sf_strerror(nullptr), fileName);
        // Made a moment ago and holding nothing (no room for the header).
        unlink(fileName);
        return nullptr;
    }
    return file;
}

namespace {

constexpr int recordingKinds = 3;
// Enough for any number of overs in one second, and for names planted in
// the way of the next ones.
constexpr int mostStemTries = 100;

void nameRecordings(Station &st, const char *stem) {
    snprintf(st.recordingBase, sizeof st.recordingBase, "%s", stem);
    const char *dir = st.cfg.waveFileWritePath;
    snprintf(st.recFileFromRadioName, sizeof st.recFileFromRadioName, "%s/%s_from_radio.wav", dir, stem);
    snprintf(st.recFileDecAudioName, sizeof st.recFileDecAudioName, "%s/%s_decoded_speech.wav", dir, stem);
    snprintf(st.cfg.rxDataFileName, sizeof st.cfg.rxDataFileName, "%s/%s_rxData.700C", dir, stem);
}

// Makes the three files of an over under one stem that none of them has
// yet: the time stamp, or the stamp with -2, -3, ... when a name of it is
// taken (an earlier over of the same second, or anything planted there).
// A file that cannot be made for another reason is said and left out.
void createRecordingFiles(Station &st, int fds[recordingKinds]) {
    const char *names[recordingKinds] = {st.recFileFromRadioName, st.recFileDecAudioName, st.cfg.rxDataFileName};
    for (int attempt = 1; attempt <= mostStemTries; attempt++) {
        char stem[sizeof st.recordingBase];
        if (attempt == 1) snprintf(stem, sizeof stem, "%.60s", st.timeStr);
        else snprintf(stem, sizeof stem, "%.60s-%d", st.timeStr, attempt);
        nameRecordings(st, stem);
        bool taken = false;
        int errors[recordingKinds] = {0, 0, 0};
        for (int i = 0; i < recordingKinds && !taken; i++) {
            fds[i] = createNewFile(names[i]);
            if (fds[i] < 0) {
                errors[i] = errno;
                taken = errno == EEXIST;
            }
        }
        if (taken) {
            // The files just made are ours and empty: they go, and the next
            // stem is tried for all three.
            for (int i = 0; i < recordingKinds; i++)
                if (fds[i] >= 0) {
                    close(fds[i]);
                    unlink(names[i]);
                }
            for (int i = 0; i < recordingKinds; i++) fds[i] = -1;
            continue;
        }
        for (int i = 0; i < recordingKinds; i++)
            if (fds[i] < 0) logLine(logError, " %s Couldn't open: %s\n", strerror(errors[i]), names[i]);
        return;
    }
    logLine(logError, " Every name is taken, not recorded: %s/%s_*\n", st.cfg.waveFileWritePath, st.timeStr);
}

}  // namespace

void startRecording(Station &st) {
    getTimeStr(st.timeStr);
    st.recordingFaults = 0;
    st.rxDataBytes = 0;
    int fds[recordingKinds] = {-1, -1, -1};
    createRecordingFiles(st, fds);
    st.sfRecFileFromRadio =
        fds[0] >= 0 ? openRecFile(fds[0], st.recFileFromRadioName, st.modems.all.front().fsm) : nullptr;
    if (st.sfRecFileFromRadio == nullptr) st.recordingFaults |= fromRadioFault;
    st.sfRecFileDecAudio = fds[1] >= 0 ? openRecFile(fds[1], st.recFileDecAudioName, decodedRate) : nullptr;
    if (st.sfRecFileDecAudio == nullptr) st.recordingFaults |= decodedFault;
    st.frxData = fds[2] >= 0 ? fdopen(fds[2], "wb") : nullptr;
    if (st.frxData == nullptr) {
        if (fds[2] >= 0) {
            logLine(logError, " %s Couldn't open: %s\n", strerror(errno), st.cfg.rxDataFileName);
            close(fds[2]);
            unlink(st.cfg.rxDataFileName);
        }
        st.recordingFaults |= rawFault;
    }
    // Room for a second and a frame of each, so that gathering them never
    // allocates in a pass.
    const size_t room = 2 * static_cast<size_t>(std::max(st.modems.all.front().fsm, decodedRate));
    st.fromRadioHeld.clear();
    st.fromRadioHeld.reserve(room);
    st.decodedHeld.clear();
    st.decodedHeld.reserve(room);
    st.heldSamples = 0;
    st.tnout = 0;
}

// A file that could not be written and holds nothing (a full disk) is no
// recording: it goes rather than stay behind as an empty file.
static void removeIfEmpty(const Station &st, int fault, const char *name, bool nothingWritten) {
    struct stat info {};
    if (!(st.recordingFaults & fault) || lstat(name, &info) != 0 || !S_ISREG(info.st_mode)) return;
    if ((info.st_size == 0 || nothingWritten) && unlink(name) == 0)
        logLine(logDebug, "Removed the empty recording %s\n", name);
}

static void closeWav(Station &st, SNDFILE *&file, int fault, const char *name) {
    if (file == nullptr) return;
    const sf_count_t frames = sf_seek(file, 0, SEEK_CUR | SFM_WRITE);
    const int err = sf_close(file);
    file = nullptr;
    if (err != 0) recordingFailed(st, fault, name, sf_error_number(err));
    removeIfEmpty(st, fault, name, frames == 0);
}

static bool fileExists(const char *name) {
    struct stat info {};
    return lstat(name, &info) == 0;
}

void closeRecordings(Station &st, ReportKind report) {
    writeHeld(st);
    closeWav(st, st.sfRecFileFromRadio, fromRadioFault, st.recFileFromRadioName);
    closeWav(st, st.sfRecFileDecAudio, decodedFault, st.recFileDecAudioName);
    if (report != noReport) sendFinishedReport(st.outputs, report);
    if (st.frxData) {
        if (fclose(st.frxData) != 0) recordingFailed(st, rawFault, st.cfg.rxDataFileName, strerror(errno));
        st.frxData = nullptr;
        st.rxDataFileHeld = st.rxDataBytes > 0 && !(st.recordingFaults & rawFault);
        removeIfEmpty(st, rawFault, st.cfg.rxDataFileName, st.rxDataBytes == 0);
    }
    // An over none of whose files could be made or kept names no recording.
    if (st.recordingBase[0] && !fileExists(st.recFileFromRadioName) && !fileExists(st.recFileDecAudioName) &&
        !fileExists(st.cfg.rxDataFileName))
        st.recordingBase[0] = '\0';
}
