// FreeDV Reporter client: spots the station, and the callers it hears, on
// FreeDV's spotting service (socket.io on a WebSocket). It runs in a thread
// of its own; what the station reports waits in a bounded queue, so a server
// that is down, slow or silent costs the audio loop nothing.
#pragma once

#include <string>

struct ReporterSettings {
    std::string host;
    int port = 80;
    std::string callsign;
    std::string grid;
    std::string version;
    std::string message;
    long long frequencyHz = 0;
};

// Starts the client thread; it connects, and reconnects with a growing delay
// (up to a minute) whenever the connection fails or is lost.
void startReporter(const ReporterSettings &settings);
// Stops the thread; a no-op when the client was not started.
void stopReporter();
bool reporterRunning();

// Queue one event for the server (a socket.io event: its name and its JSON
// object). Events wait while the station is not connected; the oldest go
// when the queue is full.
void reporterSend(const char *event, const std::string &json);

// JSON text of a string, quoted and escaped.
std::string jsonString(const std::string &text);
