// The capture of the over's received frames for the replay: rxData holds
// them from its start to rxDataPtr, and the replay reads them at rxDataCnt.
#include "over/capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/globals.h"
#include "base/log.h"
#include "modem/frame.h"
#include "modem/overfigures.h"
#include "station.h"

bool capturesWholeOvers(const Station &st) { return st.cfg.replayWhole || callsignTriggers; }

void captureFrame(Station &st, Modem &m, const FrameHeard &heard) {
    // With --replaywhole (or --answercallsign, whose callers cannot place a
    // trigger word) every over is captured from its first synced frame and
    // the capture kept only if the over is answered.
    const bool capturing = triggered || capturesWholeOvers(st);
    if (heard.synced && heard.complete && m.FECerr < st.cfg.FECmax && capturing) {
        memcpy(st.rxDataPtr, m.c2bits, m.replayBits);
        st.rxDataPtr += m.replayBits;
        m.capturedFrames++;
        if (heard.tallied) m.overFrames.back().captured = true;
        // Until the trigger word arrives the frames are not the replay of
        // an over answered for it.
        if (!triggered) st.replayFrom = m.capturedFrames;
    }
}

void limitCapture(Station &st) {
    if (st.rxDataPtr - st.rxData.data() > rxDataOverrun) {
        st.rxDataPtr = st.rxData.data();
        logLine(logError, "Rx data overrun, talked too long.\n");
    }
}

void keepSignalInCapture(Station &st, const Modem &m, bool whole) {
    // A modem not prepared for receiving has captured nothing.
    if (m.replayBits <= 0) return;
    const long held = (st.rxDataPtr - st.rxData.data()) / m.replayBits;
    // The capture holds the modem's last `held` captured frames.
    const long base = m.capturedFrames - held;
    const CaptureSpan span = signalCapture(m);
    const long first = std::clamp(std::max(span.first, whole ? base : st.replayFrom), base, m.capturedFrames);
    const long end = std::clamp(span.end, first, m.capturedFrames);
    const long front = (first - base) * m.replayBits;
    const long kept = (end - first) * m.replayBits;
    if (front > 0) memmove(st.rxData.data(), st.rxData.data() + front, static_cast<size_t>(kept));
    st.rxDataPtr = st.rxData.data() + kept;
    st.rxDataCnt = std::clamp(st.rxDataCnt - front, st.rxData.data(), st.rxDataPtr);
}

void emptyCapture(Station &st) {
    st.rxDataPtr = st.rxData.data();
    st.rxDataCnt = st.rxData.data();
}
