// Parsing the station's reports and packing network-audio datagrams.
#include "monitor/protocol.h"

namespace {

int16_t wordAt(const unsigned char *data, size_t offset) {
    // Built from single bytes, low one first, so the result does not depend on the host's byte
    // order or on alignment: 40 01 gives 320, ff ff gives -1.
    return static_cast<int16_t>(static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8)));
}

void putWord(std::vector<unsigned char> &out, int16_t value) {
    const auto bits = static_cast<uint16_t>(value);
    out.push_back(static_cast<unsigned char>(bits & 0xff));
    out.push_back(static_cast<unsigned char>(bits >> 8));
}

bool isFinishedReport(const unsigned char *data, size_t length, char letter) {
    // The length test comes first, so the letters and the zero bytes are read only from a full
    // 16-byte datagram.
    if (length != finishedReportLength || data[0] != 'A' || data[1] != letter) return false;
    for (size_t i = 2; i < length; i++)
        if (data[i] != 0) return false;
    return true;
}

}  // namespace

Report parseReport(const unsigned char *data, size_t length) {
    Report report;
    if (length < 2) return report;
    if (isFinishedReport(data, length, 'B')) {
        report.type = ReportType::receiveTimeout;
    } else if (isFinishedReport(data, length, 'C')) {
        report.type = ReportType::endOfOver;
    } else if (length >= 4 && data[0] == 'A' && data[1] == 'A') {
        const int claimed = wordAt(data, 2);
        // An odd trailing byte is dropped: 9 bytes carry (9 - 4) / 2 = 2 samples, so a claim of
        // 320 yields 2.
        const int carried = static_cast<int>((length - 4) / 2);
        const int count = claimed < carried ? claimed : carried;
        // The claim is signed, so ff ff counts as -1; like a zero count it leaves the report as
        // other, with no samples.
        if (count <= 0) return report;
        report.type = ReportType::speech;
        report.samples.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; i++) report.samples.push_back(wordAt(data, 4 + 2 * static_cast<size_t>(i)));
    }
    return report;
}

std::vector<unsigned char> audioDatagram(const int16_t *samples, int count) {
    std::vector<unsigned char> out {'A', 'A'};
    out.reserve(4 + 2 * static_cast<size_t>(count));
    putWord(out, static_cast<int16_t>(count));
    for (int i = 0; i < count; i++) putWord(out, samples[i]);
    return out;
}
