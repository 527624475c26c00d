// The card edge's own state: the stream, the buffers at the card's rate
// and the converters between the card's rate and the modems'. Only card/
// writes it; the stages above read the peak and use the play-file
// converter.
#pragma once

#include <portaudio.h>
#include <samplerate.h>

#include <vector>

struct CardEdge {
    PaStream *stream = nullptr;
    const PaDeviceInfo *deviceInfo = nullptr;
    int inputChannels = 2;
    int outputChannels = 2;
    bool cardIsFloat = false;  // JACK devices: float stereo at the card edge
    std::vector<short> stereo, tx48k, rxfsm;
    std::vector<float> cardFloat;
    int n8m_out = 0;
    int n48_out = 0;
    short peak = 0;
    SRC_STATE *rxsrc = nullptr;
    SRC_STATE *txsrc = nullptr;
    SRC_STATE *playsrc = nullptr;
    // What the output still had to play after the last block written: the
    // room its buffer had left then, at which time on the stream's clock.
    // The buffer's size is the most room it was ever seen to have.
    long outputRoom = 0;
    long roomAfterWrite = 0;
    double lastWriteTime = 0.0;
    // Audio time of the passes since then, for a clock that stands still.
    float tailPassSeconds = 0.0f;
};

// One block as the modem it is for sees it: its frames at the card's rate
// and at the modem's, the modem's rate, and the audio time it lasts.
struct CardBlock {
    int n48 = 0;
    int n8m = 0;
    int fsm = 0;
    float dT = 0.0f;
};
