// What the station tells FreeDV Reporter: who it is and where when it
// starts and whenever the rig is retuned, each time it keys and unkeys, and
// each over it hears from a caller who sent a callsign; the latter also goes
// to the callsign broadcast.
#pragma once

#include <string>

struct Station;
struct StationConfig;

// TLS unless the port is 80 or --freedvplain was given.
bool reporterUsesTls(const StationConfig &cfg);

// Starts the Reporter client when --freedvreporter names a service, the
// callsign broadcast when asked for, and the rig watch for either or for
// the pages.
void startSpotting(const Station &st);
// The station's frequency (0 when unknown) and sideband as last read.
void stationTuning(long long &hz, std::string &sideband);
// The rig watch read a new frequency (the loop passes it on from its
// events): the pages show it and FreeDV Reporter is told.
void stationTuned(long long hz, const std::string &sideband);
void stopSpotting();
// tx_report: the station keys (on) or unkeys in its transmit mode.
void spotTransmitting(const Station &st, bool on);
// rx_report and the broadcast each time the over's caller's reliable-text
// callsign has decoded since the last call (every few seconds of an over),
// with the over's mode and the SNR then; nothing without a callsign or a
// frequency. Called after each receive pass.
void spotCallsignHeard(Station &st);
