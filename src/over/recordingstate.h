// The over's recordings as they are made: the three files and their names,
// the audio gathered for the next write, and what failed in them. Only
// over/ writes it; the outputs read the names to show and keep them.
#pragma once

#include <sndfile.h>

#include <cstdio>
#include <vector>

// Recording files that failed in the over under way, each reported once.
enum RecordingFault { fromRadioFault = 1, decodedFault = 2, rawFault = 4 };

struct RecordingState {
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
    // The time stamp naming the over's recordings.
    char recordingBase[80] = "";
};
