// The audio that kestrel-monitor sends to the station: any file libsndfile
// reads, brought to the station's speech format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The file as 8 kHz mono 16-bit samples: channels mixed, other rates
// converted. On failure returns false with a reason in error.
bool loadSpeech8k(const std::string &path, std::vector<int16_t> &samples, std::string &error);
