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
static void recordingFailed(RecordingState &rec, int fault, const char *name, const char *reason) {
    if (rec.recordingFaults & fault) return;
    rec.recordingFaults |= fault;
    logLine(logError, "Couldn't write: %s (%s)\n", name, reason);
}

// The files are written once per second of audio (and at close), not after
// every frame: a write per frame and file, and the header rewritten with it,
// cost a seek, a write and an inode update each, a few per cent of a
// receive pass. A recording cut off by a killed process or a lost power
// supply therefore holds what came up to its last whole second, its header
// saying so.
static void writeWav(RecordingState &rec, SNDFILE *file, int fault, const char *name, std::vector<short> &held) {
    const sf_count_t count = static_cast<sf_count_t>(held.size());
    if (file != nullptr && count > 0) {
        if (sf_write_short(file, held.data(), count) != count) recordingFailed(rec, fault, name, sf_strerror(file));
        sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
    held.clear();
}

static void writeHeld(RecordingState &rec, const char *rawName) {
    writeWav(rec, rec.sfRecFileFromRadio, fromRadioFault, rec.recFileFromRadioName, rec.fromRadioHeld);
    writeWav(rec, rec.sfRecFileDecAudio, decodedFault, rec.recFileDecAudioName, rec.decodedHeld);
    if (rec.frxData && fflush(rec.frxData) != 0) recordingFailed(rec, rawFault, rawName, strerror(errno));
    rec.heldSamples = 0;
}

void writeRecordings(Station &st, const Modem &m, int k) {
    RecordingState &rec = st.recordings;
    if (rec.sfRecFileFromRadio && k > 0)
        rec.fromRadioHeld.insert(rec.fromRadioHeld.end(), m.demod_in.data(), m.demod_in.data() + k);
    if (rec.sfRecFileDecAudio && m.nout > 0)
        rec.decodedHeld.insert(rec.decodedHeld.end(), m.speech_out.data() + 2, m.speech_out.data() + 2 + m.nout);
    if (rec.frxData) {
        if (m.sync && m.FECerr < st.cfg.FECmax) {
            const size_t bytes = static_cast<size_t>(m.nframes) * m.bytes_per_codec_frame;
            if (fwrite(st.capture.c2packed, 1, bytes, rec.frxData) == bytes)
                rec.rxDataBytes += static_cast<long>(bytes);
            else
                recordingFailed(rec, rawFault, st.cfg.rxDataFileName, strerror(errno));
        }
        st.capture.rxDataCnt = st.capture.rxData.data();
    }
    rec.heldSamples += k;
    if (rec.heldSamples >= st.modems.all.front().fsm) writeHeld(rec, st.cfg.rxDataFileName);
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

void nameRecordings(RecordingState &rec, StationConfig &cfg, const char *stem) {
    snprintf(rec.recordingBase, sizeof rec.recordingBase, "%s", stem);
    const char *dir = cfg.waveFileWritePath;
    snprintf(rec.recFileFromRadioName, sizeof rec.recFileFromRadioName, "%s/%s_from_radio.wav", dir, stem);
    snprintf(rec.recFileDecAudioName, sizeof rec.recFileDecAudioName, "%s/%s_decoded_speech.wav", dir, stem);
    snprintf(cfg.rxDataFileName, sizeof cfg.rxDataFileName, "%s/%s_rxData.700C", dir, stem);
}

// Makes the three files of an over under one stem that none of them has
// yet: the time stamp, or the stamp with -2, -3, ... when a name of it is
// taken (an earlier over of the same second, or anything planted there).
// A file that cannot be made for another reason is said and left out.
void createRecordingFiles(RecordingState &rec, StationConfig &cfg, const char *stamp, int fds[recordingKinds]) {
    const char *names[recordingKinds] = {rec.recFileFromRadioName, rec.recFileDecAudioName, cfg.rxDataFileName};
    for (int attempt = 1; attempt <= mostStemTries; attempt++) {
        char stem[sizeof rec.recordingBase];
        if (attempt == 1) snprintf(stem, sizeof stem, "%.60s", stamp);
        else snprintf(stem, sizeof stem, "%.60s-%d", stamp, attempt);
        nameRecordings(rec, cfg, stem);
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
    logLine(logError, " Every name is taken, not recorded: %s/%s_*\n", cfg.waveFileWritePath, stamp);
}

}  // namespace

void startRecording(Station &st) {
    RecordingState &rec = st.recordings;
    // The stamp the over's files are named after (recordingBase keeps it,
    // with the number that made it free).
    char stamp[80];
    getTimeStr(stamp);
    rec.recordingFaults = 0;
    rec.rxDataBytes = 0;
    int fds[recordingKinds] = {-1, -1, -1};
    createRecordingFiles(rec, st.cfg, stamp, fds);
    rec.sfRecFileFromRadio = fds[0] >= 0 ? openRecFile(fds[0], rec.recFileFromRadioName, st.modems.all.front().fsm) : nullptr;
    if (rec.sfRecFileFromRadio == nullptr) rec.recordingFaults |= fromRadioFault;
    rec.sfRecFileDecAudio = fds[1] >= 0 ? openRecFile(fds[1], rec.recFileDecAudioName, decodedRate) : nullptr;
    if (rec.sfRecFileDecAudio == nullptr) rec.recordingFaults |= decodedFault;
    rec.frxData = fds[2] >= 0 ? fdopen(fds[2], "wb") : nullptr;
    if (rec.frxData == nullptr) {
        if (fds[2] >= 0) {
            logLine(logError, " %s Couldn't open: %s\n", strerror(errno), st.cfg.rxDataFileName);
            close(fds[2]);
            unlink(st.cfg.rxDataFileName);
        }
        rec.recordingFaults |= rawFault;
    }
    // Room for a second and a frame of each, so that gathering them never
    // allocates in a pass.
    const size_t room = 2 * static_cast<size_t>(std::max(st.modems.all.front().fsm, decodedRate));
    rec.fromRadioHeld.clear();
    rec.fromRadioHeld.reserve(room);
    rec.decodedHeld.clear();
    rec.decodedHeld.reserve(room);
    rec.heldSamples = 0;
    st.capture.tnout = 0;
}

// A file that could not be written and holds nothing (a full disk) is no
// recording: it goes rather than stay behind as an empty file.
static void removeIfEmpty(const RecordingState &rec, int fault, const char *name, bool nothingWritten) {
    struct stat info {};
    if (!(rec.recordingFaults & fault) || lstat(name, &info) != 0 || !S_ISREG(info.st_mode)) return;
    if ((info.st_size == 0 || nothingWritten) && unlink(name) == 0)
        logLine(logDebug, "Removed the empty recording %s\n", name);
}

static void closeWav(RecordingState &rec, SNDFILE *&file, int fault, const char *name) {
    if (file == nullptr) return;
    const sf_count_t frames = sf_seek(file, 0, SEEK_CUR | SFM_WRITE);
    const int err = sf_close(file);
    file = nullptr;
    if (err != 0) recordingFailed(rec, fault, name, sf_error_number(err));
    removeIfEmpty(rec, fault, name, frames == 0);
}

static bool fileExists(const char *name) {
    struct stat info {};
    return lstat(name, &info) == 0;
}

void closeRecordings(RecordingState &rec, const StationConfig &cfg, const OutputState &outputs, ReportKind report) {
    writeHeld(rec, cfg.rxDataFileName);
    closeWav(rec, rec.sfRecFileFromRadio, fromRadioFault, rec.recFileFromRadioName);
    closeWav(rec, rec.sfRecFileDecAudio, decodedFault, rec.recFileDecAudioName);
    if (report != noReport) sendFinishedReport(outputs, report);
    if (rec.frxData) {
        if (fclose(rec.frxData) != 0) recordingFailed(rec, rawFault, cfg.rxDataFileName, strerror(errno));
        rec.frxData = nullptr;
        rec.rxDataFileHeld = rec.rxDataBytes > 0 && !(rec.recordingFaults & rawFault);
        removeIfEmpty(rec, rawFault, cfg.rxDataFileName, rec.rxDataBytes == 0);
    }
    // An over none of whose files could be made or kept names no recording.
    if (rec.recordingBase[0] && !fileExists(rec.recFileFromRadioName) && !fileExists(rec.recFileDecAudioName) &&
        !fileExists(cfg.rxDataFileName))
        rec.recordingBase[0] = '\0';
}
