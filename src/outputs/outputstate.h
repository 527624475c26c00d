// The outputs' own state: the report socket and where it sends, the alive
// line's level, the overs the pages show and the callsign decode last
// spotted. Only outputs/ writes it.
#pragma once

#include <netinet/in.h>

#include <deque>

#include "outputs/overhistory.h"

struct Modem;

struct OutputState {
    // The UDP reports.
    int sockfd = -1;
    struct sockaddr_in addr_con {};

    // The status outputs and the operator's page.
    int gpioAliveState = 0;
    // The overs the operator's page shows, oldest first.
    std::deque<OverRecord> overs;

    // The owner whose callsign decodes were last spotted, and its count then.
    const Modem *spottedModem = nullptr;
    long spottedDecodes = 0;
};
