// The datagrams a station and its monitoring host exchange on UDP port 21234:
// the station's reports (speech, receive timeout, end of over) and what the
// station accepts from the monitor (commands, network audio). Multi-byte
// fields are little-endian 16-bit words, as the station lays them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int monitorUdpPort = 21234;
constexpr int speechRate = 8000;

// Network audio goes out in blocks of 320 samples, 40 ms of speech each.
constexpr int audioBlockSamples = 320;
constexpr int audioBlockMillis = audioBlockSamples * 1000 / speechRate;

// The 16-byte reports: two letters, then zero bytes.
constexpr size_t finishedReportLength = 16;

enum class ReportType { speech, receiveTimeout, endOfOver, other };

struct Report {
    ReportType type = ReportType::other;
    std::vector<int16_t> samples;  // speech reports only
};

// Classifies one received datagram. A speech report whose count field claims
// more samples than it carries yields the samples it carries.
Report parseReport(const unsigned char *data, size_t length);

// "AA", the count, then the samples: the network-audio datagram. An empty
// block gives the 4-byte end-of-audio datagram (count 0).
std::vector<unsigned char> audioDatagram(const int16_t *samples, int count);
