// The overs the station has heard since it started, for the operator's page
// and the recording budget: the last 50, and every one of the last 24 hours.
#pragma once

#include <ctime>
#include <deque>

#include "modem/textchannel.h"

struct OverRecord {
    time_t start = 0;
    int mode = 0;
    float seconds = 0.0f;
    // The report's SNR for an answered over, else the over's.
    float snr = 0.0f;
    // The over's own, over all its signal.
    float overSnr = 0.0f;
    float ber = 0.0f;
    char text[txtMsgSize] = "";
    char callsign[callsignSize] = "";
    bool triggered = false;
    bool answered = false;
    // The time stamp naming its recordings; empty when not recorded.
    char recording[80] = "";
    // Its recordings were removed to keep within the recording budget.
    bool removed = false;
};

// The figures an over can have. One read back from the log outside them
// (a damaged or hand-edited line) is unknown, NaN: the over is listed but
// not plotted.
constexpr float lowestSnr = -100.0f, highestSnr = 100.0f;
constexpr float longestOverSeconds = 7 * 24 * 3600.0f;
bool snrPlottable(float snr);

constexpr int pageOvers = 50;
constexpr time_t plotSeconds = 24 * 3600;

struct Station;
struct OutputState;

// The over's SNR and BER as logged, spotted and shown: an answered over's
// are its report's, any other's the same measures taken over all of it.
float overSnr(const Station &st, bool answered);
float overBerFigure(const Station &st, bool answered);
// The mean SNR over all the over's signal frames, answered or not.
float overWholeSnr(const Station &st);
// Adds the over that has just ended, with the figures the over log gives it,
// and forgets what neither the page's table nor its plot shows any longer.
void rememberOver(Station &st, bool answered);
void addOverRecord(OutputState &out, const OverRecord &r);
// Marks the over whose recordings bear this time stamp as removed.
void markRecordingRemoved(OutputState &out, const char *stamp);
