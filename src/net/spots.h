// What the station tells FreeDV Reporter: who it is and where when it
// starts, each time it keys and unkeys, and each over it hears.
#pragma once

struct Station;

// Starts the Reporter client when --freedvreporter names a service.
void startSpotting(const Station &st);
void stopSpotting();
// tx_report: the station keys (on) or unkeys in its transmit mode.
void spotTransmitting(const Station &st, bool on);
// rx_report: the over that has just ended, with the caller's callsign
// (reliable text, else the first callsign in its text), mode and SNR.
void spotOverHeard(const Station &st, bool answered);
