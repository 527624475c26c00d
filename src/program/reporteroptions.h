// The FreeDV Reporter options: read and checked at start-up.
#pragma once

struct StationConfig;

// host or host:port (443 when none is given); a clear error and status 1
// for anything else.
void setReporterAddress(StationConfig &cfg, const char *text);
// A Maidenhead locator of 4, 6 or 8 characters (JF96, JF96ab, JF96ab12).
void setGridSquare(StationConfig &cfg, const char *text);
// Ends the process with one line when the service would refuse the station:
// its callsign needs a letter and a digit, its grid square must be given.
void refuseUnreportable(const StationConfig &cfg);
// An IPv4 address (multicast or unicast), optionally :port (7177).
void setBroadcastAddress(StationConfig &cfg, const char *text);
// host or host:port (4739) of PSK Reporter's receiver; implies --pskreporter.
void setPskReporterAddress(StationConfig &cfg, const char *text);
// Ends the process with one line when PSK Reporter would be sent spots
// from a receiver with no callsign.
void refuseUnnamedReceiver(const StationConfig &cfg);
