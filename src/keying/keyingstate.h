// The transmitter as the keying means were last told to set it: only
// keyTransmitter and unkeyTransmitter change it; the loop reads it to key
// and unkey once per change.
#pragma once

struct KeyingState {
    bool keyed = false;
};
