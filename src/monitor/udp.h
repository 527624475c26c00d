// The monitor's one UDP socket: it receives the station's reports and sends
// the commands and audio, so the station sees both come from one port.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

// A non-blocking socket bound to address:port (port 0: any free port). Ends
// the program with status 1 when it cannot be bound.
int openMonitorSocket(const struct in_addr &address, int port);

// One datagram to the station's port 21234; a failure is reported and the
// monitor goes on.
void sendToStation(int fd, const struct in_addr &station, const void *data, size_t length);

std::string addressText(const struct in_addr &address);
