// The transmit path: one modem frame per pass from the parrot replay, the
// network audio or the beacon file, written to the sound card.
#pragma once

#include <sndfile.h>

#include <vector>

#include "over/transmitpath.h"

struct Station;
struct StationConfig;
struct Modem;

// Sizes the buffers for whichever of the modems a transmission goes out in.
void prepareTransmitPath(TransmitPath &path, const std::vector<Modem> &modems);
void transmitBlock(Station &st);
// Opens an audio file to play; its rate in *sfFs and, when asked, the number
// of its channels.
SNDFILE *openPlayFile(const char *fileName, int *sfFs, int *channels = nullptr);
// Opens the beacon file for a transmission and sizes its read buffer.
void openBeaconFile(TransmitPath &path, const StationConfig &cfg, const Modem &txModem);
void closeBeaconFile(TransmitPath &path);
// True while an answer is held keyed for its report: no whole copy of it has
// gone out yet.
bool reportStillDue(const TransmitPath &path, const Modem &txModem);
// Whether network audio is to be sent now: txFromNet, unless the stream was
// cut at the time limit and has not been quiet since (its audio is dropped).
bool networkAudioWanted(TransmitPath &path, const Modem &txModem);
