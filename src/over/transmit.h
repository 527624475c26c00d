// The transmit path: one modem frame per pass from the parrot replay, the
// network audio or the beacon file, written to the sound card.
#pragma once

#include <sndfile.h>

struct Station;

void prepareTransmitPath(Station &st);
void transmitBlock(Station &st);
// Opens an audio file to play; its rate in *sfFs and, when asked, the number
// of its channels.
SNDFILE *openPlayFile(const char *fileName, int *sfFs, int *channels = nullptr);
// Opens the beacon file for a transmission and sizes its read buffer.
void openBeaconFile(Station &st);
void closeBeaconFile(Station &st);
// True while an answer is held keyed for its report: no whole copy of it has
// gone out yet.
bool reportStillDue(const Station &st);
// Whether network audio is to be sent now: txFromNet, unless the stream was
// cut at the time limit and has not been quiet since (its audio is dropped).
bool networkAudioWanted(Station &st);
