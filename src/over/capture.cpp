// The capture of the over's received frames for the replay: rxData holds
// them from its start to rxDataPtr, and the replay reads them at rxDataCnt.
#include "over/capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/globals.h"
#include "modem/frame.h"
#include "modem/overfigures.h"
#include "station.h"

void captureFrame(Station &st, Modem &m, const FrameHeard &heard) {
    // With --replaywhole every over is captured from its first synced frame
    // and the capture kept only if the over is answered.
    const bool capturing = triggered || st.cfg.replayWhole;
    if (heard.synced && heard.complete && m.FECerr < st.cfg.FECmax && capturing) {
        memcpy(st.rxDataPtr, m.c2bits, m.replayBits);
        st.rxDataPtr += m.replayBits;
        m.capturedFrames++;
    }
}

void limitCapture(Station &st) {
    if (st.rxDataPtr - st.rxData.data() > rxDataOverrun) {
        st.rxDataPtr = st.rxData.data();
        fprintf(stderr, "Rx data overrun, talked too long.\n");
    }
}

void dropCaptureAfterSignal(Station &st, const Modem &m) {
    // A modem not prepared for receiving has captured nothing.
    if (m.replayBits <= 0) return;
    const long held = (st.rxDataPtr - st.rxData.data()) / m.replayBits;
    const long drop = std::min(held, capturedAfterSignal(m));
    st.rxDataPtr -= drop * m.replayBits;
    st.rxDataCnt = std::min(st.rxDataCnt, st.rxDataPtr);
}

void emptyCapture(Station &st) {
    st.rxDataPtr = st.rxData.data();
    st.rxDataCnt = st.rxData.data();
}
