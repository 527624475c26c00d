// kestrel-monitor: the monitoring host's side of a Kestrel station. It keeps
// the decoded speech of the station's answered overs as WAV files, reports
// the end of each over, and sends the station commands and speech to
// transmit.
#include <vector>

#include "monitor/monitor.h"
#include "monitor/options.h"
#include "monitor/protocol.h"
#include "monitor/messages.h"
#include "monitor/sendplan.h"
#include "monitor/speechfile.h"
#include "monitor/udp.h"

int main(int argc, char **argv) {
    const MonitorOptions opts = parseMonitorOptions(argc, argv);
    const std::string station = opts.stationText + ":" + std::to_string(monitorUdpPort);

    // The file is read in full before anything is sent, so a bad file stops
    // the monitor before the station is told anything.
    std::vector<Outgoing> plan = commandSends(opts.sendRecordAny, opts.sendTrigger, station);
    if (!opts.sendFile.empty()) {
        std::vector<int16_t> speech;
        std::string error;
        if (!loadSpeech8k(opts.sendFile, speech, error))
            runtimeError("cannot send %s: %s", opts.sendFile.c_str(), error.c_str());
        std::vector<Outgoing> audio = audioSends(speech, 0, opts.sendFile);
        say("sending %s to %s: %.2f s of speech in %zu datagrams", opts.sendFile.c_str(), station.c_str(),
            static_cast<double>(speech.size()) / speechRate, audio.size() - 1);
        plan.insert(plan.end(), audio.begin(), audio.end());
    }
    return runMonitor(opts, plan);
}
