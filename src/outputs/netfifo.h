// The network-audio FIFO: filled by the UDP listener thread, drained by the
// transmit path. Every call is indivisible with respect to the other thread.
#pragma once

#include <codec2/codec2_fifo.h>

extern struct FIFO *nfifo;

void createNetFifo(int nshort);
// Same results as codec2_fifo_write and codec2_fifo_read: 0 on success, -1
// when the FIFO lacks the room or the samples (and then nothing moves).
int nfifoWrite(short data[], int n);
int nfifoRead(short data[], int n);

// A stream of network audio cut at --txlimit is obeyed again only after it
// has sent nothing for this long (the arrival clock, not audio time: the
// stream is the network's).
constexpr long long netAudioQuietMs = 5000;
// The steady clock in milliseconds, for the arrival times of network audio.
long long steadyMilliseconds();
