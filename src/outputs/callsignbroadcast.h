// The callsign broadcast logging programs read, as FreeDV's application
// sends it: one JSON datagram per caller heard with a callsign.
#pragma once

#include <string>

// Opens the socket (multicast addresses go out with TTL 1, to this link
// only); false, after one line, when it cannot be made.
bool openCallsignBroadcast(const char *host, int port);
void closeCallsignBroadcast();
// {"type":"fdv_callsign","version":1,"timestamp":...,"callsign":...,"mode":...,
// "snr":...,"frequency_hz":...,"sideband":...}; a no-op when not open.
void broadcastCallsign(const std::string &callsign, const std::string &mode, long snr, long long hz,
                       const std::string &sideband);
