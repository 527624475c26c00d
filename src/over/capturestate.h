// The over's capture for the replay: the received frames, packed as the
// codec writes them, between the buffer's start and rxDataPtr, the replay's
// cursor in them, and the count that ends a receive that runs too long.
// Only over/ writes it.
#pragma once

#include <vector>

constexpr int rxDataSize = 200000;
constexpr int rxDataOverrun = 199000;

struct CaptureState {
    CaptureState() = default;
    // The cursors point into rxData: a copy would point into the original.
    CaptureState(const CaptureState &) = delete;
    CaptureState &operator=(const CaptureState &) = delete;

    // One modem frame's codec bits packed into bytes, as the raw file holds
    // them.
    unsigned char c2packed[1000] = {};
    std::vector<unsigned char> rxData = std::vector<unsigned char>(rxDataSize);
    unsigned char *rxDataPtr = rxData.data();
    unsigned char *rxDataCnt = rxData.data();
    // The lead modem's count of captured frames where the replay of a
    // trigger word's over starts: its recording start, or the trigger after it.
    long replayFrom = 0;
    // Demodulator input samples counted towards the receive timeout
    // (the settings' mnout).
    unsigned tnout = 0;
};
