// FreeDV Reporter events from the station's state.
#include "net/spots.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "control/globals.h"
#include "control/overlog.h"
#include "control/station.h"
#include "keying/hamlib.h"
#include "modem/callsign.h"
#include "modem/textchannel.h"
#include "net/reporter.h"

static std::string defaultMessage() {
    std::string text = std::string("Kestrel parrot: send ") + triggerString + " in your text to hear yourself";
    if (callsignTriggers) text += ", or just your callsign";
    return text;
}

void startSpotting(const Station &st) {
    const StationConfig &cfg = st.cfg;
    // An empty host turns spotting off: no client is started.
    if (cfg.reporterHost[0] == '\0') return;
    ReporterSettings s;
    s.host = cfg.reporterHost;
    s.port = cfg.reporterPort;
    s.callsign = cfg.callsign;
    s.grid = cfg.gridSquare;
    s.version = "Kestrel " KESTREL_VERSION;
    s.message = cfg.spotMessage[0] ? cfg.spotMessage : defaultMessage();
    // A configured frequency wins; the rig is asked only when that is zero or negative.
    s.frequencyHz = cfg.frequencyHz > 0 ? cfg.frequencyHz : hamlib_frequency();
    // Zero only earns a warning; the client is started all the same.
    if (s.frequencyHz == 0) fprintf(stderr, "FreeDV Reporter: no --frequency and no rig to read it from: spotted at 0 Hz\n");
    startReporter(s);
}

void stopSpotting() { stopReporter(); }

void spotTransmitting(const Station &st, bool on) {
    // The report names the transmit modem's mode, so without a modem nothing is queued.
    if (!reporterRunning() || st.txModem == nullptr) return;
    reporterSend("tx_report", "{\"mode\":" + jsonString(modeName(st.txModem->mode)) +
                                  ",\"transmitting\":" + (on ? "true" : "false") + "}");
}

void spotOverHeard(const Station &st, bool answered) {
    // The mode comes from the owner, so an over without one gives no report.
    if (!reporterRunning() || st.owner == nullptr) return;
    char call[callsignSize] = "";
    callerCallsign(st.cfg.callsign, call, sizeof call);
    // Sent as a whole number, with halves rounded away from zero: 3.5 becomes 4 and -2.5 becomes
    // -3.
    const long snr = std::lround(overSnr(st, answered));
    // The callsign and mode get their quotes from jsonString; the signal figure is appended bare,
    // as a JSON number.
    reporterSend("rx_report", "{\"callsign\":" + jsonString(call) + ",\"mode\":" +
                                  jsonString(modeName(st.owner->mode)) + ",\"snr\":" + std::to_string(snr) + "}");
}
