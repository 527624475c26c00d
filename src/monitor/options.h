// kestrel-monitor's command line: what to listen for, where to write, what to
// send to the station.
#pragma once

#include <netinet/in.h>

#include <string>

struct MonitorOptions {
    std::string outdir = ".";
    bool haveStation = false;
    struct in_addr station {};
    std::string stationText;
    struct in_addr bindAddress {};  // INADDR_ANY unless --bind
    std::string bindText = "0.0.0.0";
    bool sendTrigger = false;
    bool sendRecordAny = false;
    std::string sendFile;  // empty: no network audio
    long oversLimit = 0;   // 0: run until stopped
    bool listen = true;
    bool verbose = false;
};

// Reads argv; on a mistake prints one line on stderr and ends the program
// with status 2. --help prints the usage on stdout and ends with status 0.
MonitorOptions parseMonitorOptions(int argc, char **argv);

bool sendsAnything(const MonitorOptions &opts);
