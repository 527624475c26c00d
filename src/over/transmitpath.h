// The transmit path's own state: the modulator's and the speech's buffers,
// the beacon file being played, and how far the transmission under way has
// gone. Only over/ writes it.
#pragma once

#include <codec2/comp.h>
#include <sndfile.h>

#include <vector>

struct TransmitPath {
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
};
