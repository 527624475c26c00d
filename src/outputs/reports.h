// UDP reports to the monitoring host: decoded speech while triggered, the end
// of an over and a receive timeout.
#pragma once

#include "base/settings.h"
#include "outputs/outputstate.h"

struct Modem;

enum ReportKind { noReport = 0, receiveTimeoutReport = 'B', endOfOverReport = 'C' };

void openReportSocket(OutputState &out, const StationConfig &cfg);
// Sends the modem's nout samples at speech_out[2...] with the "AA" header in
// the two cells in front of them.
void sendSpeechReport(const OutputState &out, Modem &m);
// The 16-byte "AB" or "AC" datagram.
void sendFinishedReport(const OutputState &out, ReportKind kind);
