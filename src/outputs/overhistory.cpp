// The over history.
#include "outputs/overhistory.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/globals.h"
#include "modem/overfigures.h"
#include "station.h"
#include "modem/textchannel.h"

// However many overs a day brings, the history stays bounded.
static constexpr size_t mostRemembered = 5000;

// Both limits count as plottable; NaN and infinities do not.
bool snrPlottable(float snr) { return std::isfinite(snr) && snr >= lowestSnr && snr <= highestSnr; }

// The page plays the over's two WAV files: with neither of them made or
// kept (only its raw frames, or nothing), it has nothing to play.
static bool playable(const Station &st) {
    struct stat info {};
    return st.over.haveRecording && st.recordings.recordingBase[0] &&
           (lstat(st.recordings.recFileDecAudioName, &info) == 0 ||
            lstat(st.recordings.recFileFromRadioName, &info) == 0);
}

float overSnr(const Station &st, bool answered) {
    if (answered) return snr_sample;
    return overWholeSnr(st);
}

float overWholeSnr(const Station &st) {
    const Modem &m = *st.modems.owner;
    return m.snrFrames > 0 ? static_cast<float>(m.snrSum / m.snrFrames) : 0.0f;
}

float overBerFigure(const Station &st, bool answered) { return answered ? st.over.ber : overBer(*st.modems.owner); }

void rememberOver(Station &st, bool answered) {
    const Modem &m = *st.modems.owner;
    OverRecord r;
    r.start = st.over.overStarted;
    r.mode = m.mode;
    r.seconds = st.over.overPasses * passDuration(st.modems);
    r.snr = overSnr(st, answered);
    r.overSnr = overWholeSnr(st);
    r.ber = overBerFigure(st, answered);
    snprintf(r.text, sizeof r.text, "%s", overText(m.text));
    r.text[strcspn(r.text, "\r")] = '\0';
    if (!isOwnCallsign(m.text.callsign, st.cfg.callsign)) snprintf(r.callsign, sizeof r.callsign, "%s", m.text.callsign);
    r.triggered = r.answered = answered;
    if (playable(st)) snprintf(r.recording, sizeof r.recording, "%s", st.recordings.recordingBase);
    addOverRecord(st.outputs, r);
}

void addOverRecord(OutputState &out, const OverRecord &r) {
    out.overs.push_back(r);
    const time_t oldest = r.start - plotSeconds;
    while (out.overs.size() > mostRemembered ||
           (out.overs.size() > static_cast<size_t>(pageOvers) && out.overs.front().start < oldest))
        out.overs.pop_front();
}

void markRecordingRemoved(OutputState &out, const char *stamp) {
    for (OverRecord &r : out.overs)
        if (strcmp(r.recording, stamp) == 0) r.removed = true;
}
