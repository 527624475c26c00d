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
#include "modem/modemset.h"

enum StationState { SRX_IDLE = 0, SRX_MAYBE_SYNC = 1, SRX_SYNC = 2, SRX_MAYBE_UNSYNC = 3, STX = 4 };

// What the status line and page call each state.
inline constexpr const char *state_str[5] = {"Rx Idle", "Rx Maybe Sync", "Rx Sync", "Rx Maybe UnSync", "Tx"};

// Recording files that failed in the over under way, each reported once.
enum RecordingFault { fromRadioFault = 1, decodedFault = 2, rawFault = 4 };

constexpr int rxDataSize = 200000;
constexpr int rxDataOverrun = 199000;

struct Station {
    Station() = default;
    // Buffer cursors point into rxData: a copy would point into the original.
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
    int state = SRX_IDLE;
    int next_state = SRX_IDLE;
    int sync = 0;
    float syncTimer = 0.0f;
    // Passes in a row with sync while the over's end is awaited.
    int resyncPasses = 0;
    int beaconTimer = 0;
    int haveRecording = 0;
    float ber = 0.0f;
    time_t overStarted = 0;
    int overPasses = 0;
    char tmpStr[80] = "";
    // The transmitter as the over wants it; the loop keys it so once a pass.
    bool keyWanted = false;
    // Seconds of audio heard since this station's last transmission ended
    // (a day's worth before the first).
    float sinceTransmission = 86400.0f;
    // Card frames heard since the transmitter was last released (or since
    // start-up), for --identseconds; and whether the transmission under
    // way is a timed ident.
    long long framesSinceTx = 0;
    bool identUnderway = false;

    // over/: the receive path, the capture and the recordings.
    unsigned char c2packed[1000] = {};
    std::vector<unsigned char> rxData = std::vector<unsigned char>(rxDataSize);
    unsigned char *rxDataPtr = rxData.data();
    unsigned char *rxDataCnt = rxData.data();
    // The lead modem's count of captured frames where the replay of a
    // trigger word's over starts: its recording start, or the trigger after it.
    long replayFrom = 0;
    unsigned tnout = 0;
    SNDFILE *sfRecFileFromRadio = nullptr;
    SNDFILE *sfRecFileDecAudio = nullptr;
    FILE *frxData = nullptr;
    int recordingFaults = 0;
    long rxDataBytes = 0;
    // The recordings' audio of the current second, written to the files
    // once a second of it has gathered (and at close).
    std::vector<short> fromRadioHeld, decodedHeld;
    int heldSamples = 0;
    // The last over's raw file was written whole and holds frames.
    bool rxDataFileHeld = false;
    char recFileFromRadioName[200] = "";
    char recFileDecAudioName[200] = "";
    char timeStr[80] = "";
    // The time stamp naming the over's recordings (timeStr serves the
    // status page too).
    char recordingBase[80] = "";

    // over/: the transmit path.
    std::vector<short> mod_out, speech_in, insf;
    std::vector<COMP> mod_out_comp;
    unsigned nsf = 0;
    unsigned n = 0;
    SNDFILE *sfPlayFile = nullptr;
    int sfFs = 0;
    int sfChannels = 1;
    std::vector<short> insfFrames;
    int txCnt = 0;
    float txTime = 0.0f;
    // An answer stays keyed, sending silence with its text, until one whole
    // copy of the report has gone out.
    bool holdForReport = false;
    // A transmission of network audio hit --txlimit: that stream is not
    // obeyed again until it has been quiet for a while.
    bool netAudioBarred = false;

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
