// The thread that owns the open Hamlib rig: PTT commands and the watch's
// readings go through it one at a time, so that the audio loop and the other
// keying means never wait on a slow, silent or babbling rig.
#pragma once

#include <string>

// Starts the thread for the rig just opened (my_rig).
void startRigThread();
// Hands a PTT command to the thread and returns at once. A PTT ON not yet
// sent when a PTT OFF comes is dropped: a late ON would key the rig after
// the station had stopped transmitting.
void requestRigPtt(bool on);
// Waits up to `seconds` for every PTT command handed over to have been
// answered or refused; false when one is still waiting for the rig.
bool rigPttSettled(double seconds);
// True once per command that the rig has left unanswered for longer than
// it should ever take; `command` gets "ON" or "OFF".
bool rigPttOverdue(const char **command);
// Whether the last PTT command the rig answered was refused or timed out.
bool rigPttFailed();
// Stops the thread within `seconds`: true when it has stopped, and the rig
// may be closed; false when the rig still holds it in a call, and the rig
// is left to the process's end.
bool stopRigThread(double seconds);

// The watch: readings every few seconds, handed to changed(hz, sideband) from
// the thread, none while the transmitter is keyed or a PTT command waits.
void setRigReader(void (*changed)(long long hz, const std::string &sideband));
// One reading on demand, waited for at most `seconds`; false when none came.
bool readRigNow(double seconds, long long &hz, std::string &sideband);
