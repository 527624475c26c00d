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

    // The file is opened and its first audio read before anything is sent,
    // so a bad file stops the monitor before the station is told anything.
    const std::vector<Outgoing> commands = commandSends(opts.sendRecordAny, opts.sendTrigger, station);
    SpeechFile speech;
    AudioSends audio;
    if (!opts.sendFile.empty()) {
        std::string error;
        if (!openSpeech(opts.sendFile, speech, error))
            runtimeError("cannot send %s: %s", opts.sendFile.c_str(), error.c_str());
        audio.speech = &speech;
        audio.name = opts.sendFile;
        say("sending %s to %s: %.2f s of speech", opts.sendFile.c_str(), station.c_str(), speechSeconds(speech));
    }
    const int status = runMonitor(opts, commands, audio);
    closeSpeech(speech);
    return status;
}
