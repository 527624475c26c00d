// Kestrel, an unattended FreeDV beacon and parrot: start-up in its fixed
// order, the main loop, and shutdown in its fixed order.
#include <memory>

#include "control/config.h"
#include "control/globals.h"
#include "control/mainloop.h"
#include "control/signals.h"
#include "control/station.h"
#include "keying/keying.h"
#include "modem/freedvsetup.h"
#include "modem/receive.h"
#include "modem/soundcard.h"
#include "net/listener.h"
#include "net/reports.h"

static void shutDown(Station &st) {
    releaseKeying(st.cfg);
    closeSoundCard(st);
    destroyFifoAndConverters(st);
    closeModem(st);
    // The receive path's closing without a report: the over is cut short.
    closeRecordings(st, noReport);
}

int main(int argc, char **argv) {
    auto station = std::make_unique<Station>();
    Station &st = *station;

    initSoundSystem();
    parseCommandLine(argc, argv, st.cfg, st.state);

    openModem(st);
    createFifosAndConverters(st);
    openSoundCard(st);
    openReportSocket(st);
    if (st.cfg.udp_en) start_udp_listener_thread(st);
    printStartupSummary(st.cfg);
    installStopHandlers();

    prepareMainLoop(st);
    runMainLoop(st);

    shutDown(st);
    return 0;
}
