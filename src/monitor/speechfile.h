// The audio that kestrel-monitor sends to the station: any file libsndfile
// reads, brought to the station's speech format a block at a time, so a file
// of any length is sent in the same small memory.
#pragma once

#include <samplerate.h>
#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SpeechFile {
    SNDFILE *file = nullptr;
    SF_INFO info {};
    SRC_STATE *resampler = nullptr;  // none for a file at 8 kHz
    double ratio = 1.0;
    std::vector<float> frames;  // one read of interleaved frames
    std::vector<float> mixed;   // those frames mixed to mono, not yet resampled
    size_t mixedUsed = 0;
    std::vector<float> out;  // 8 kHz samples not yet handed out
    size_t outUsed = 0;
    bool inputEnded = false;
    bool ended = false;
};

// Opens the file and checks that it holds audio that can be converted. On
// failure returns false with a reason in error.
bool openSpeech(const std::string &path, SpeechFile &speech, std::string &error);
// The file's length as the header gives it.
double speechSeconds(const SpeechFile &speech);
// Up to count samples of 8 kHz mono 16-bit speech (channels mixed, other
// rates converted); fewer only at the end of the file, 0 after it.
size_t readSpeech(SpeechFile &speech, int16_t *samples, size_t count);
void closeSpeech(SpeechFile &speech);
