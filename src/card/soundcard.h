// The sound card: one full-duplex blocking PortAudio stream, the rate
// converters between card and modem, and the device list.
#pragma once

#include <string>

#include "base/settings.h"
#include "card/cardedge.h"

// PortAudio's start, which probes every device; the libraries' chatter
// while it does is shown only when asked for.
void initSoundSystem(bool showChatter);
void createConverters(CardEdge &card);
// `blk` is the -m mode's block, which the stream reads; the buffers hold
// `largestBlock48` card frames, the longest block any modem transmits.
void openSoundCard(CardEdge &card, const StationConfig &cfg, const CardBlock &blk, int largestBlock48);
// Reads one block, folds it to one channel, converts it to the modem rate
// (rxfsm, n8m_out: the caller queues it for the modems) and takes its peak.
// False when the card delivered nothing (the block is then dropped) or is
// lost: one that fails or stays silent that way (see cardwatch.h), noted in
// `lostMeans`.
bool readCardBlock(CardEdge &card, const StationConfig &cfg, const CardBlock &blk, std::string &lostMeans);
// Converts the pass's modem samples (`tx`'s n8m of them) to the card rate
// and writes them.
void writeCardBlock(CardEdge &card, const StationConfig &cfg, const short *modOut, const CardBlock &tx,
                    std::string &lostMeans);
// True once the blocks written have left the card: the buffer held nothing
// after the last one (a card without a clock of its own), or the stream's
// clock has since run for what the buffer held and the output latency
// beyond it. A sound server (PulseAudio, PipeWire, JACK) holds a few
// hundred ms; a transmitter unkeyed before then cuts them off the air.
bool outputPlayed(CardEdge &card, const StationConfig &cfg, float dT);
// For a process that ends because a means is lost: the stream is aborted,
// not played out.
void abortSoundCard(CardEdge &card);
// Stops the stream (status 1 when that fails), closes it, ends PortAudio.
void closeSoundCard(CardEdge &card);
void destroyConverters(CardEdge &card);
void listAudioDevices();
