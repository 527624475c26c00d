// The rig's frequency and sideband, read every few seconds in a thread of
// its own: a slow rig (or rigctld) never holds up the audio loop.
#pragma once

#include <string>

// Calls changed(hz, sideband) from the watch thread with the rig's first
// reading, then whenever a reading differs from the last; a no-op without a
// rig.
void startRigWatch(void (*changed)(long long hz, const std::string &sideband));
void stopRigWatch();
