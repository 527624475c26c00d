// The rig's frequency and sideband, read every few seconds by the rig thread
// (rigthread.h): a slow rig (or rigctld) never holds up the audio loop or a
// PTT command.
#pragma once

#include <string>

// Calls changed(hz, sideband) from the rig thread with the rig's first
// reading, then whenever a reading differs from the last; a no-op without a
// rig. Readings are skipped while the transmitter is keyed.
void startRigWatch(void (*changed)(long long hz, const std::string &sideband));
void stopRigWatch();
