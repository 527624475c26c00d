// Watching the sound card: a card that stops answering must not leave the
// transmitter keyed or the station deaf without a word. A card call that has
// not returned after cardDeadline seconds, a call that fails, or reads that
// deliver nothing for that long mean the card is lost: every keying means is
// released at once, and the loop, after the pass, says one line naming the
// device and what happened and ends the process with status 1 so that a
// service manager starts it again.
#pragma once

#include <string>

constexpr double cardDeadline = 2.0;

// Starts the watch thread; `number` and `name` are the device's, for the line.
void startCardWatch(int number, const char *name);
// Brackets every call into the sound library that can block.
void cardCallBegin(const char *what);
void cardCallEnd();

// A read that delivered no audio: after cardDeadline seconds of nothing else,
// the card is lost. Any block that arrives clears it.
// `what` says why for the lost line.
void noteEmptyRead(std::string &lostMeans, const char *what);
void noteBlockDelivered();

// The card is gone (seen on the main thread): a lost means (station.h), whose
// line, naming the device and what happened, goes to `lostMeans` unless a
// means lost earlier in the pass holds it.
void cardLost(std::string &lostMeans, const char *what);
