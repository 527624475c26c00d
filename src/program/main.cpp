// Kestrel, an unattended FreeDV beacon and parrot: start-up in its fixed
// order, the main loop, and shutdown in its fixed order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "program/config.h"
#include "program/startup.h"
#include "base/globals.h"
#include "program/mainloop.h"
#include "outputs/overlog.h"
#include "program/signals.h"
#include "station.h"
#include "keying/keying.h"
#include "modem/freedvsetup.h"
#include "card/probechatter.h"
#include "over/receive.h"
#include "over/recordings.h"
#include "card/soundcard.h"
#include "over/spokenreport.h"
#include "over/transmit.h"
#include "outputs/listener.h"
#include "outputs/netfifo.h"
#include "outputs/overspage.h"
#include "outputs/reports.h"
#include "outputs/spots.h"

static void shutDown(Station &st) {
    ignoreStopSignals();
    releaseKeying(st.cfg);
    stopSpotting();
    // The recordings are closed before the card is touched: a card that
    // fails to stop must not cost the over's files.
    closeRecordings(st, noReport);
    closeBeaconFile(st);
    closeSoundCard(st);
    destroyConverters(st);
    closeModem(st);
}

// --release needs no sound system, and a hung sound server must not keep the
// release from running.
static bool asksForRelease(int argc, char **argv) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (strcmp(argv[i], "--release") == 0) return true;
    return false;
}

// What a service manager runs after the process, however it ended: every
// keying means named on the command line is lowered and closed. A means that
// cannot be reached (an unplugged adapter) must not keep the others keyed:
// each failure has been said as it happened, and the status tells of them.
static int releaseOnly(const StationConfig &cfg) {
    releaseKeying(cfg);
    if (releaseFailures == 0) {
        fprintf(stderr, "Transmitter released\n");
        return 0;
    }
    fprintf(stderr, "Transmitter released except where said above (%d failed)\n", releaseFailures);
    return 1;
}

int main(int argc, char **argv) {
    auto station = std::make_unique<Station>();
    Station &st = *station;

    registerKeying(st.cfg);
    releaseEveryMeans = asksForRelease(argc, argv);
    if (!releaseEveryMeans) initSoundSystem(asksForProbeChatter(argc, argv));
    parseCommandLine(argc, argv, st.cfg, st.state);
    if (st.cfg.releaseOnly) return releaseOnly(st.cfg);

    openModem(st);
    // Network audio waits in it for the next tick to start the transmission
    // (up to a second and a pass) and must ride out the network's jitter:
    // two seconds of 8 kHz speech.
    createNetFifo(std::max(4 * st.n8m, 2 * 8000));
    createConverters(st);
    openSoundCard(st);
    openReportSocket(st);
    if (st.cfg.udp_en) start_udp_listener_thread(st);
    printStartupSummary(st.cfg);
    printListenedModes(st);
    printStationBlock(st);
    warnUnwritableOutputs(st.cfg);
    warnUnshownCallsign(st.cfg);
    installStopHandlers();
    startSpotting(st);
    if (st.cfg.oversPageFileName[0] && st.cfg.overLogFileName[0]) loadOverHistory(st);
    if ((st.cfg.spokenReport || st.cfg.spokenIdent) && !initSpokenReport()) {
        st.cfg.spokenReport = 0;
        st.cfg.spokenIdent = 0;
    }
    if (st.cfg.oversPageFileName[0]) placeRecordingsForPage(st.cfg.oversPageFileName, st.cfg.waveFileWritePath);

    prepareMainLoop(st);
    runMainLoop(st);

    shutDown(st);
    closeSpokenReport();
    return stopStatus();
}
