// The speech of one over as a WAV file of its own: opened at the over's first
// speech report, closed at its end of over or receive timeout.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct OverFile {
    SNDFILE *file = nullptr;  // none between overs
    std::string path;
    long long samples = 0;
    bool failed = false;  // this over's file could not be opened: drop its speech
};

// "%F-%H-%M-%S_monitor.wav" in dir for the given local time; a name that is
// already taken gets "-2", "-3", ... before ".wav".
std::string overFileName(const std::string &dir, time_t when);

// Appends speech, opening the file first when the over has none yet.
void appendSpeech(OverFile &over, const std::string &dir, const std::vector<int16_t> &samples);

// Closes the over's file, if any, and makes ready for the next over.
void closeOver(OverFile &over);

double overSeconds(const OverFile &over);
