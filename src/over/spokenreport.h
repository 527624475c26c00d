// The signal report read out in speech (--spokenreport), for callers whose
// application shows no text: synthesised by espeak-ng in a thread of its own
// when the over ends, so that no pass waits for it, and sent before the
// replay as it comes, after a second of silence while the caller's receiver
// locks on (its first words are made long before that second is over).
#pragma once

#include <cstddef>

// Loads the speech synthesiser; false, with a line, when it cannot be
// (the answer then goes out without speech).
bool initSpokenReport();
void closeSpokenReport();

// Starts synthesising `text`; its speech waits for nextSpokenFrame.
void startSpokenReport(const char *text);
// True from startSpokenReport until the last of its speech has been taken.
bool spokenReportPending();
// The next `count` samples of speech at 8 kHz: true with them in `speech`
// (silence while the next are still being made, and after the speech's end
// within the last frame); false once all of it has been taken.
bool nextSpokenFrame(short *speech, int count);
// Drops what is left of it (the transmission was cut).
void dropSpokenReport();

// The report as it is read out: the figures in words a listener follows.
void spokenReportText(float snr, float ber, const char *callsign, char *out, int capacity);
// The ident as it is read out: the callsign letter by letter.
void spokenIdentText(const char *callsign, char *out, int capacity);
// Synthesises `text` in the calling thread, handing its speech at 8 kHz to
// `deliver` piece by piece as it is made; false when the synthesiser fails.
bool synthesiseReport(const char *text, void (*deliver)(const short *speech, size_t samples));
