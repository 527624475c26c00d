// The Station context: everything main owns from entry to return, the
// settings, the run state of the loop and the state machine, and the
// resources acquired at start-up.
#pragma once

#include <codec2/codec2_fifo.h>
#include <codec2/comp.h>
#include <codec2/freedv_api.h>
#include <codec2/modem_stats.h>
#include <netinet/in.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "base/settings.h"
#include "card/cardedge.h"
#include "keying/keyingstate.h"
#include "outputs/outputstate.h"
#include "over/capturestate.h"
#include "over/overstate.h"
#include "over/recordingstate.h"
#include "over/transmitpath.h"
#include "modem/modemset.h"

struct Station {
    Station() = default;
    // The capture's cursors point into its buffer: a copy would point into
    // the original.
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // The settings (base/), read by every stage; the fields below are
    // grouped by the stage that owns them, in the folders' order.
    StationConfig cfg;

    // program/: the loop's tick and its way out.
    float logTimer = 0.0f;
    // A means the station cannot go on without is gone: the line to say
    // before the process ends (noteMeansLost).
    std::string lostMeans;

    // over/: the state machine and the over under way.
    OverState over;

    // over/: the receive path, the capture and the recordings.
    CaptureState capture;
    RecordingState recordings;

    // over/: the transmit path.
    TransmitPath transmit;

    // keying/: the transmitter as it is keyed.
    KeyingState keying;

    // outputs/: the UDP reports, the status outputs and the operator's page.
    OutputState outputs;

    // modem/: the modems and which of them owns the over and transmits.
    ModemSet modems;

    // card/: the sound card and the rate conversion.
    CardEdge card;
};

// A means the station cannot go on without (the sound card, a keying line)
// is gone. The stage that finds it keeps `line` (the first, when more go in
// one pass) and carries on; the pass stops after that stage, and the loop
// releases the transmitter and ends the process.
inline void noteMeansLost(Station &st, const char *line) {
    if (st.lostMeans.empty()) st.lostMeans = line;
}
