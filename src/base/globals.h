// Process-wide flags and values shared by the main loop, the modem's text
// callbacks, the signal handler and the UDP listener thread.
#pragma once

#include <atomic>
#include <csignal>

// The loop runs while this is non-zero; the signal handler clears it.
extern volatile sig_atomic_t keepRunning;

// The listener runs while this is set.
extern std::atomic<int> runListener;
// The over's flags. Only the main thread writes them: what the listener
// says about them comes through the loop's events (base/loopevents.h),
// taken at the start of each pass.
extern std::atomic<int> triggered;
extern std::atomic<int> recordAny;
extern std::atomic<int> txFromNet;
// When the listener last took a network-audio datagram (steady clock, ms),
// as the loop learnt it from the listener's events.
extern std::atomic<long long> netAudioHeardMs;

extern int verbose;
extern char triggerString[80];
// --answercallsign: a callsign sent as reliable text triggers like the trigger word.
extern bool callsignTriggers;
extern float snr_est;
extern float snr_sample;

// The one UDP port of reports and commands.
constexpr int kestrelUdpPort = 21234;
