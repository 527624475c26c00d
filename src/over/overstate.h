// The state machine and the over under way: the station's state and the
// next pass's, the over's sync, timers and figures, what the transmitter
// should be, and the counts that time the idents. Only over/ writes it; the
// loop asks over/'s functions to change it, and the outputs read it.
#pragma once

#include <ctime>

enum StationState { SRX_IDLE = 0, SRX_MAYBE_SYNC = 1, SRX_SYNC = 2, SRX_MAYBE_UNSYNC = 3, STX = 4 };

// What the status line and page call each state.
inline constexpr const char *state_str[5] = {"Rx Idle", "Rx Maybe Sync", "Rx Sync", "Rx Maybe UnSync", "Tx"};

struct OverState {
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
};
