// The capture of the over's received frames for the replay: rxData holds
// them from its start to rxDataPtr, and the replay reads them at rxDataCnt.
#include "over/capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/globals.h"
#include "base/log.h"
#include "modem/frame.h"
#include "modem/modem.h"
#include "modem/overfigures.h"
#include "base/settings.h"

bool capturesWholeOvers(const StationConfig &cfg) { return cfg.replayWhole || callsignTriggers; }

void captureFrame(CaptureState &cap, const StationConfig &cfg, Modem &m, const FrameHeard &heard) {
    // With --replaywhole (or --answercallsign, whose callers cannot place a
    // trigger word) every over is captured from its first synced frame and
    // the capture kept only if the over is answered.
    const bool capturing = triggered || capturesWholeOvers(cfg);
    if (heard.synced && heard.complete && m.FECerr < cfg.FECmax && capturing) {
        memcpy(cap.rxDataPtr, m.c2bits, m.replayBits);
        cap.rxDataPtr += m.replayBits;
        m.capturedFrames++;
        if (heard.tallied) m.overFrames.back().captured = true;
        // Until the trigger word arrives the frames are not the replay of
        // an over answered for it.
        if (!triggered) cap.replayFrom = m.capturedFrames;
    }
}

void limitCapture(CaptureState &cap) {
    if (cap.rxDataPtr - cap.rxData.data() > rxDataOverrun) {
        cap.rxDataPtr = cap.rxData.data();
        logLine(logError, "Rx data overrun, talked too long.\n");
    }
}

void keepSignalInCapture(CaptureState &cap, const Modem &m, bool whole) {
    // A modem not prepared for receiving has captured nothing.
    if (m.replayBits <= 0) return;
    const long held = (cap.rxDataPtr - cap.rxData.data()) / m.replayBits;
    // The capture holds the modem's last `held` captured frames.
    const long base = m.capturedFrames - held;
    const CaptureSpan span = signalCapture(m);
    const long first = std::clamp(std::max(span.first, whole ? base : cap.replayFrom), base, m.capturedFrames);
    const long end = std::clamp(span.end, first, m.capturedFrames);
    const long front = (first - base) * m.replayBits;
    const long kept = (end - first) * m.replayBits;
    if (front > 0) memmove(cap.rxData.data(), cap.rxData.data() + front, static_cast<size_t>(kept));
    cap.rxDataPtr = cap.rxData.data() + kept;
    cap.rxDataCnt = std::clamp(cap.rxDataCnt - front, cap.rxData.data(), cap.rxDataPtr);
}

void emptyCapture(CaptureState &cap) {
    cap.rxDataPtr = cap.rxData.data();
    cap.rxDataCnt = cap.rxData.data();
}
