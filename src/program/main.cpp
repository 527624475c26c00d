// Kestrel, an unattended FreeDV beacon and parrot: start-up in its fixed
// order, the main loop, and shutdown in its fixed order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "program/config.h"
#include "program/startup.h"
#include "base/globals.h"
#include "base/log.h"
#include "program/mainloop.h"
#include "program/release.h"
#include "outputs/overlog.h"
#include "over/statemachine.h"
#include "program/signals.h"
#include "station.h"
#include "keying/keying.h"
#include "modem/freedvsetup.h"
#include "card/probechatter.h"
#include "over/overowner.h"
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
#include "outputs/pagefacts.h"
#include "outputs/spectrogram.h"
#include "outputs/webserver.h"

// --httpport: a port that cannot be had is said and ends the start-up, as
// any device the station was told to use.
static void serveThePages(const StationConfig &cfg) {
    std::string why;
    const bool v6 = strchr(cfg.httpAddress, ':') != nullptr;
    if (!startWebServer(cfg, why)) {
        logLine(logError, "Couldn't serve the pages on %s%s%s port %d (%s)\n", v6 ? "[" : "", cfg.httpAddress,
                v6 ? "]" : "", cfg.httpPort, why.c_str());
        exit(1);
    }
    logLine(logInfo, "Pages served at http://%s%s%s:%d/ (the status page) and /overs.html (the operator's page)\n",
            v6 ? "[" : "", cfg.httpAddress, v6 ? "]" : "", cfg.httpPort);
}

// The card frames of the longest block any of the modems transmits.
static int largestBlock48(const Station &st) {
    int most = st.modems.all.front().n48;
    for (const Modem &m : st.modems.all) most = std::max(most, m.n48);
    return most;
}

static void shutDown(Station &st) {
    ignoreStopSignals();
    releaseKeying(st.cfg);
    stopSpotting();
    stopWebServer();
    stopSpectrograms();
    // The recordings are closed before the card is touched: a card that
    // fails to stop must not cost the over's files.
    closeRecordings(st.recordings, st.cfg, st.outputs, noReport);
    closeBeaconFile(st.transmit);
    closeSoundCard(st.card);
    destroyConverters(st.card);
    endReceivePath();
    endOvers(st.modems);
    closeModem(st.modems);
}

// --release needs no sound system, and a hung sound server must not keep the
// release from running.
// Read as the options are (an abbreviation such as --rel counts too).
static void noteRelease(const char *name, const char *, void *asked) {
    if (strcmp(name, "release") == 0) *static_cast<bool *>(asked) = true;
}

static bool asksForRelease(int argc, char **argv) {
    bool asked = false;
    forEachOption(argc, argv, noteRelease, &asked);
    return asked;
}

int main(int argc, char **argv) {
    auto station = std::make_unique<Station>();
    Station &st = *station;

    registerKeying(st.cfg);
    releaseEveryMeans = asksForRelease(argc, argv);
    // What a service manager runs after the process, however it ended: every
    // keying means named on the command line is lowered and closed, whatever
    // else the command line holds.
    if (releaseEveryMeans) return releaseNamedMeans(argc, argv);
    initSoundSystem(asksForProbeChatter(argc, argv));
    int startState = SRX_IDLE;
    parseCommandLine(argc, argv, st.cfg, startState);
    startInState(st.over, startState);

    openModem(st.modems, st.cfg);
    startOvers(st.modems);
    // Network audio waits in it for the next tick to start the transmission
    // (up to a second and a pass) and must ride out the network's jitter:
    // two seconds of 8 kHz speech.
    createNetFifo(std::max(4 * st.modems.all.front().n8m, 2 * 8000));
    createConverters(st.card);
    openSoundCard(st.card, st.cfg, cardBlock(st.modems.all.front()), largestBlock48(st));
    openReportSocket(st.outputs, st.cfg);
    if (st.cfg.udp_en) start_udp_listener_thread(st);
    printStartupSummary(st.cfg);
    printListenedModes(st);
    printStationBlock(st);
    warnUnwritableOutputs(st.cfg);
    warnUnshownCallsign(st.cfg);
    installStopHandlers();
    startSpotting(st);
    if (st.cfg.httpPort > 0) serveThePages(st.cfg);
    if ((st.cfg.oversPageFileName[0] || st.cfg.httpPort > 0) && st.cfg.overLogFileName[0]) loadOverHistory(st);
    if ((st.cfg.spokenReport || st.cfg.spokenIdent) && !initSpokenReport()) {
        st.cfg.spokenReport = 0;
        st.cfg.spokenIdent = 0;
    }
    if (st.cfg.oversPageFileName[0]) placeRecordingsForPage(st.cfg.oversPageFileName, st.cfg.waveFileWritePath);
    placePagesForEachOther(st.cfg.statusPageFileName, st.cfg.oversPageFileName);

    prepareMainLoop(st);
    runMainLoop(st);

    shutDown(st);
    closeSpokenReport();
    return stopStatus();
}
