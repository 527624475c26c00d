// The keying lines' watch. A hung-up port no longer keys anything, and a
// station that carries on without it would transmit with nothing behind PTT
// or stay keyed when the line comes back; ending lets the service manager
// start it again on whatever the port is by then.
#include "keying/linewatch.h"

#include <cstdio>

#include "station.h"
#include "keying/hamlib.h"
#include "keying/serial.h"
#include "keying/keying.h"

void checkKeyingLines(Station &st) {
    sayOverdueRigPtt();
    char line[700];
    if (lineHungUp(com_handle)) {
        snprintf(line, sizeof line, "Serial port %s lost: hung up; transmitter released, exiting", st.cfg.commport);
        noteMeansLost(st, line);
    }
    if (lineHungUp(hamlib_line())) {
        snprintf(line, sizeof line, "Hamlib rig port %s lost: hung up; transmitter released, exiting",
                 my_rig->state.rigport.pathname);
        noteMeansLost(st, line);
    }
}
