// PSK Reporter: the callers the station hears, spotted as FreeDV's own
// application spots them there: IPFIX records over UDP, gathered at each
// decode of a caller's callsign at a known frequency and sent every five
// minutes, at 50 records, and when the station stops. A thread of its own
// resolves the service's name and sends, so the audio loop never waits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PskReceiver {
    std::string callsign;
    std::string locator;
    std::string software;
};

struct PskSpot {
    std::string callsign;
    long long frequencyHz = 0;
    int snr = 0;
    uint32_t heardAt = 0;
};

// One datagram: the header, both templates, the receiver's record and the
// spots' records.
std::vector<unsigned char> ipfixDatagram(const PskReceiver &receiver, const std::vector<PskSpot> &spots,
                                         uint32_t exportTime, uint32_t sequence, uint32_t domain);

void startPskReporter(const std::string &host, int port, const PskReceiver &receiver);
// Queues one spot (nothing without a callsign or a frequency); a no-op when
// the client was not started.
void pskReporterHeard(const std::string &callsign, long long frequencyHz, int snr);
// Sends what is queued and stops; waits a couple of seconds at most.
void stopPskReporter();
