// Which of a host's addresses answers: every address the name resolves to
// is tried, IPv6 and IPv4 in turn, a new one a short while after the last
// while the earlier ones still wait (RFC 8305), so that a host whose first
// address is unreachable (IPv6 half set up on the station's network) is
// still reached at once on another.
#pragma once

#include <atomic>
#include <string>
#include <vector>

// The host's addresses as numeric text, in the order they are tried: IPv6
// and IPv4 alternating, IPv6 first. Empty, with
// why set, when the name does not resolve.
std::vector<std::string> hostAddresses(const std::string &host, int port, std::string &why);

// The address of the first TCP connection to `port` that completes, within
// limitMs, trying each address staggerMs after the last; every connection
// is closed again. Empty, with why set, when none completes; `stop` ends
// the wait early.
std::string firstAnswering(const std::vector<std::string> &addresses, int port, int staggerMs, int limitMs,
                           const std::atomic<bool> &stop, std::string &why);
