// FreeDV Reporter events and the callsign broadcast from the station's state.
#include "outputs/spots.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/globals.h"
#include "base/log.h"
#include "base/loopevents.h"
#include "station.h"
#include "keying/hamlib.h"
#include "keying/rigwatch.h"
#include "modem/callsign.h"
#include "modem/textchannel.h"
#include "outputs/callsignbroadcast.h"
#include "outputs/pskreporter.h"
#include "outputs/reporter.h"

namespace {

// The station's frequency and sideband: --frequency's, else the rig's as the
// rig watch last read it. The main thread's alone: the watch's readings
// reach it through the loop's events.
long long tunedHz = 0;
std::string tunedSideband;

std::string defaultMessage() {
    std::string text = std::string("Kestrel parrot: send ") + triggerString + " in your text to hear yourself";
    if (callsignTriggers) text += ", or just your callsign";
    return text;
}

// On the rig thread.
void rigTuned(long long hz, const std::string &sideband) {
    LoopEvent event;
    event.kind = LoopEventKind::frequency;
    event.value = hz;
    snprintf(event.text, sizeof event.text, "%s", sideband.c_str());
    pushLoopEvent(event);
}

}  // namespace

bool reporterUsesTls(const StationConfig &cfg) { return !cfg.reporterPlain && cfg.reporterPort != 80; }

void startSpotting(const Station &st) {
    const StationConfig &cfg = st.cfg;
    if (cfg.broadcastCallsigns) openCallsignBroadcast(cfg.broadcastHost, cfg.broadcastPort);
    // The pages show the frequency too.
    const bool shown = cfg.statusPageFileName[0] || cfg.oversPageFileName[0] || cfg.httpPort > 0;
    if (cfg.reporterHost[0] == '\0' && !cfg.broadcastCallsigns && !cfg.pskReporter && !shown) return;
    // A fixed --frequency is the station's without CAT; with a rig, the rig
    // is read now (its first reading is the one the first connection sends)
    // and then every few seconds off the audio loop.
    const bool followRig = cfg.frequencyHz <= 0 && my_rig != nullptr;
    tunedHz = followRig ? hamlib_frequency() : cfg.frequencyHz;
    tunedSideband = followRig ? hamlib_sideband() : "";
    if (cfg.reporterHost[0] != '\0') {
        ReporterSettings s;
        s.host = cfg.reporterHost;
        s.port = cfg.reporterPort;
        s.tls = reporterUsesTls(cfg);
        if (const char *ca = getenv("KESTREL_REPORTER_CA")) s.caFile = ca;
        s.callsign = cfg.callsign;
        s.grid = cfg.gridSquare;
        s.version = "Kestrel " KESTREL_VERSION;
        s.message = cfg.spotMessage[0] ? cfg.spotMessage : defaultMessage();
        s.frequencyHz = tunedHz;
        s.sideband = tunedSideband;
        s.mode = st.modems.txModem != nullptr ? modeName(st.modems.txModem->mode) : "";
        startReporter(s);
    }
    if (cfg.pskReporter) {
        PskReceiver receiver;
        receiver.callsign = cfg.callsign;
        receiver.locator = cfg.gridSquare;
        receiver.software = "Kestrel " KESTREL_VERSION;
        startPskReporter(cfg.pskHost, cfg.pskPort, receiver);
    }
    const bool spotting = cfg.reporterHost[0] != '\0' || cfg.broadcastCallsigns || cfg.pskReporter;
    if (tunedHz == 0 && spotting)
        logLine(logWarning, "%s: no --frequency and no rig to read it from: callers are not spotted\n",
                cfg.reporterHost[0] != '\0' ? "FreeDV Reporter"
                : cfg.pskReporter            ? "PSK Reporter"
                                             : "Callsign broadcast");
    if (followRig) startRigWatch(rigTuned);
}

void stationTuned(long long hz, const std::string &sideband) {
    tunedHz = hz;
    tunedSideband = sideband;
    reporterSetFrequency(hz, sideband);
}

void stationTuning(long long &hz, std::string &sideband) {
    hz = tunedHz;
    sideband = tunedSideband;
}

void stopSpotting() {
    stopRigWatch();
    stopReporter();
    stopPskReporter();
    closeCallsignBroadcast();
}

void spotTransmitting(const Station &st, bool on) {
    if (!reporterRunning() || st.modems.txModem == nullptr) return;
    reporterSetTransmitting(modeName(st.modems.txModem->mode), on);
}

void spotCallsignHeard(Station &st) {
    // A callsign decoded by the over's modem, or one it had decoded when the
    // over was handed to it.
    const long decodes = st.modems.owner != nullptr ? st.modems.owner->callsignsDecoded : 0;
    if (st.modems.owner == st.outputs.spottedModem && decodes == st.outputs.spottedDecodes) return;
    st.outputs.spottedModem = st.modems.owner;
    st.outputs.spottedDecodes = decodes;
    // Only a callsign the caller sent as one, decoded and checked: free text
    // can carry bit errors and other people's callsigns. The station's own
    // is never a caller.
    if (st.modems.owner == nullptr) return;
    const char *caller = st.modems.owner->text.callsign;
    if (caller[0] == '\0' || isOwnCallsign(caller, st.cfg.callsign)) return;
    const long long hz = tunedHz;
    const std::string sideband = tunedSideband;
    // A spot at no frequency puts the caller nowhere: none is sent.
    if (hz <= 0) return;
    const long snr = std::lround(snr_est);
    const std::string mode = modeName(st.modems.owner->mode);
    reporterHeard(caller, mode, snr);
    pskReporterHeard(caller, hz, static_cast<int>(snr));
    broadcastCallsign(caller, mode, snr, hz, sideband);
}
