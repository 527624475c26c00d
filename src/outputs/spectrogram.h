// A small spectrogram of each recorded over's received signal, for the
// operator's page: the modem's passband against the over's whole length,
// made in a thread of its own, at a low priority, once the over has ended,
// so that the audio loop never waits for it.
#pragma once

#include <string>

// The picture of a recording, beside it: STAMP_spectrum.png.
extern const char spectrumSuffix[];

// Queues the recording `wav` for a picture at `png`; a few wait at most
// (more are dropped with a line: the station hears overs faster than it
// draws them only when something is badly wrong).
void requestSpectrogram(const std::string &wav, const std::string &png);
// How many pictures have been made since the start: the page is written
// again when this changes.
int spectrogramsMade();
// Ends the thread once the picture under way is made.
void stopSpectrograms();

// The work itself: the received signal read, its spectrum taken every 32 ms
// and drawn, the picture written whole or not at all. False with the reason
// in `why` when it cannot be made.
bool makeSpectrogram(const char *wav, const char *png, std::string &why);
// The picture's frequencies, in hertz, and its size in pixels.
constexpr int spectrumLowHz = 300, spectrumHighHz = 2700;
constexpr int spectrumMaxWidth = 360;
