// The UDP command and network-audio listener thread on port 21234.
#pragma once

#include <netinet/in.h>

#include <cstddef>

struct Station;

struct ListenerPeer {
    struct in_addr allowedSender;  // the report host, the one host obeyed
    int reportSocket;              // the station's own report socket
};

// Starts the thread; when it cannot be created the station runs on without it.
void start_udp_listener_thread(const Station &st);
void *udp_listener_thread(void *arg);

// What a datagram did to the network audio.
enum class NetAudio { none, queued, lost, ended };

// A datagram that begins with "AA" and has a count field: network audio, or
// its end. Such datagrams are summarised, not logged one by one.
bool isNetworkAudio(const unsigned char *txt, int recvlen);

// Acts on one datagram from the allowed sender: the two commands and network
// audio, handed to the main loop as its events (base/loopevents.h). `txt` must have room for one byte past `recvlen` (up to 2048).
// Network audio is `queued`, or `lost` when the FIFO had no room for it.
NetAudio handleDatagram(unsigned char *txt, int recvlen);

// True when a datagram from the report host came from the station's own
// report socket, whose reports must never be taken for network audio.
// reportHostIsLocal: the report host is this machine.
bool isOwnReport(const struct sockaddr_in &from, int reportSocket, bool reportHostIsLocal);
