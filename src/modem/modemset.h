// The station's modems: the -m mode's first, then the other modes of
// --listen, and which of them owns the over, would take the next one, and
// transmits. The pass is a block of the first one's.
#pragma once

#include <vector>

#include "card/cardedge.h"
#include "modem/modem.h"

struct ModemSet {
    // Made once at start-up and never grown: the pointers below point into it.
    std::vector<Modem> all;
    // The modem whose over is under way; alone, the only one, always.
    Modem *owner = nullptr;
    // Without an owner: the modem that would take the next over.
    Modem *candidate = nullptr;
    Modem *txModem = nullptr;
    // The modem whose text the station's is: the over's, the transmission's,
    // or between overs the last of them (none before the first).
    Modem *textModem = nullptr;
};

// The seconds of audio a pass takes (none before the modems are open).
inline float passDuration(const ModemSet &set) { return set.all.empty() ? 0.0f : set.all.front().dT; }

// The card's block for a pass in this modem's mode.
inline CardBlock cardBlock(const Modem &m) { return CardBlock{m.n48, m.n8m, m.fsm, m.dT}; }
