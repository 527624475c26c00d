// What the station's other threads hand to the main loop: the listener's
// commands and network audio, the rig watch's frequency. They queue here and
// the loop takes them all at one point of its pass, so the flags it keeps
// are written by the loop alone and a command can no longer land between a
// test of a flag and its clear in the same pass.
#pragma once

#include <cstddef>

enum class LoopEventKind : unsigned char {
    triggerCommand,    // "trigger"
    recordAnyCommand,  // "recordany"
    netAudio,          // network audio: value 1 samples queued, 0 its end; atMs when heard
    frequency,         // the rig's frequency (value, Hz) and sideband (text)
};

struct LoopEvent {
    LoopEventKind kind = LoopEventKind::triggerCommand;
    long long value = 0;
    long long atMs = 0;
    char text[16] = "";
};

// Far more than one pass can gather: a network-audio stream and a changing
// frequency each hold one place at most (a newer state replaces the one
// still waiting), so only commands can fill it.
constexpr size_t loopEventCapacity = 64;

// Any thread: queues `event`. A full queue drops it and counts it.
void pushLoopEvent(const LoopEvent &event);

// The main loop: moves every queued event, oldest first, into `out` (room
// for loopEventCapacity) and returns how many; `lost` is the number dropped
// since the last take.
size_t takeLoopEvents(LoopEvent *out, unsigned long &lost);
