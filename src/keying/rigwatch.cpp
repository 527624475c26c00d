// The rig watch: Hamlib's frequency and mode every few seconds, read by the
// rig thread between PTT commands.
#include "keying/rigwatch.h"

#include "keying/hamlib.h"
#include "keying/rigthread.h"

void startRigWatch(void (*changed)(long long hz, const std::string &sideband)) {
    if (my_rig == nullptr) return;
    setRigReader(changed);
}

void stopRigWatch() { setRigReader(nullptr); }
