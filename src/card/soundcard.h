// The sound card: one full-duplex blocking PortAudio stream, the rate
// converters between card and modem, and the device list.
#pragma once

struct Station;

// PortAudio's start, which probes every device; the libraries' chatter
// while it does is shown only when asked for.
void initSoundSystem(bool showChatter);
void createConverters(Station &st);
void openSoundCard(Station &st);
// Reads one block, folds it to one channel, converts it to the modem rate,
// takes its peak and queues it in the receive FIFO. False when the card
// delivered nothing (the block is then dropped) or is lost: one that fails
// or stays silent that way (see cardwatch.h).
bool readCardBlock(Station &st);
// Converts the pass's modem samples (mod_out) to the card rate and writes them.
void writeCardBlock(Station &st);
// True once the blocks written have left the card: the buffer held nothing
// after the last one (a card without a clock of its own), or the stream's
// clock has since run for what the buffer held and the output latency
// beyond it. A sound server (PulseAudio, PipeWire, JACK) holds a few
// hundred ms; a transmitter unkeyed before then cuts them off the air.
bool outputPlayed(Station &st);
// For a process that ends because a means is lost: the stream is aborted,
// not played out.
void abortSoundCard(Station &st);
// Stops the stream (status 1 when that fails), closes it, ends PortAudio.
void closeSoundCard(Station &st);
void destroyConverters(Station &st);
void listAudioDevices();
