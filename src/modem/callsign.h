// Callsigns read from what a caller sent.
#pragma once

// True for a word shaped like an amateur callsign: a prefix with a letter,
// a digit, a suffix ending in a letter (W1AW, 2E0ABC, VK5DGR), optionally
// with a portable part after or before a slash (K1ABC/P, HB9/DL1ABC).
bool looksLikeCallsign(const char *word, int length);
// Copies the first such word of `text` into `out` (empty when there is none).
void firstCallsign(const char *text, char *out, int capacity);
// True for a whole text that can be a callsign as a caller's application
// sends it (reliable text): letters and digits, at least one of each, in
// parts between at most three slashes. Anything else is not a callsign.
bool isCallsignText(const char *text);
// The callsign in a caller's reliable text as FreeDV's own application reads
// it: the first run shaped like one (an optional prefix and slash, one to
// three letters or digits, a digit, letters or digits ending in a letter,
// an optional slash and suffix) wherever it stands, so that "VK5ABC-1",
// "(VK5ABC)" and "VK5ABC." give VK5ABC. `out` is empty when there is none.
void callsignInReliableText(const char *text, int length, char *out, int capacity);
