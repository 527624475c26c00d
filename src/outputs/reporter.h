// FreeDV Reporter client: spots the station, and the callers it hears, on
// FreeDV's spotting service (socket.io on a WebSocket, over TLS unless asked
// otherwise). It runs in a thread of its own; what the station reports waits
// in a bounded queue, so a server that is down, slow or silent costs the
// audio loop nothing.
#pragma once

#include <string>

struct ReporterSettings {
    std::string host;
    int port = 443;
    bool tls = true;
    // Certificates the server's must chain to: the system's store unless a
    // file is named ($KESTREL_REPORTER_CA, for tests with a CA of their own).
    std::string caFile;
    std::string callsign;
    std::string grid;
    std::string version;
    std::string message;
    // The station's state when it starts: what it sends at its first
    // connection, until the setters below change it.
    long long frequencyHz = 0;
    std::string sideband;
    std::string mode;
};

// Starts the client thread; it connects, and reconnects whenever the
// connection fails or is lost: after about 5 s for the first six failures
// in a row, then after twice as long each time up to a minute. A
// connection that reported for 30 s ends the run of failures.
void startReporter(const ReporterSettings &settings);
// Stops the thread; a no-op when the client was not started.
void stopReporter();
bool reporterRunning();

// The station's state, sent at once while connected (when it changed) and
// again at every connection; nothing else from before an outage is sent.
void reporterSetFrequency(long long hz, const std::string &sideband);
void reporterSetTransmitting(const std::string &mode, bool on);
// One over heard from a caller: sent only while connected and only when the
// station's frequency is known; dropped otherwise, as FreeDV's own client
// does, so that a reconnection never replays stale spots.
void reporterHeard(const std::string &callsign, const std::string &mode, long snr);

// The wait before the next attempt after `failures` failures in a row (1 for
// the first), shortened by up to a fifth as `random` (0 to 1) goes from 0 to 1.
double retryDelaySeconds(int failures, double random);

// JSON text of a string, quoted and escaped.
std::string jsonString(const std::string &text);
