// The station's settings: what the command line sets, with its built-in
// defaults. Every stage reads them through the Station context.
#pragma once

struct StationConfig {
    int devNum = 0;
    int fssc = 48000;
    char txFileName[80] = "txaudio.wav";
    char rxDataFileName[200] = "rxData.700C";
    char callsign[10] = "PARROT";
    unsigned mnout = 480000;
    char waveFileWritePath[80] = ".";
    char rpigpio[20] = "";
    // The BCM number --rpigpio was given as (BCM17), or -1 for a sysfs number.
    int rpigpioBcm = -1;
    char rpigpio_path[80] = "";
    char rpigpioalive[20] = "";
    int rpigpioaliveBcm = -1;
    char rpigpioalive_path[200] = "";
    char statusPageFileName[200] = "";
    // Reports stay on this machine unless the operator names a host.
    char ipAddressString[80] = "127.0.0.1";
    int freedv_mode = 7;
    int beaconInt = 5000;
    int ident_en = 1;
    int udp_en = 1;
    int FECmax = 4;
    float sq_level = 0.3f;
    char commport[80] = "";
    // Longest transmission in seconds of audio; 0: no limit.
    float txLimit = 0.0f;
    // --release: lower every keying means named and exit, nothing else.
    int releaseOnly = 0;
    // --replaywhole: capture every over from its first synced frame.
    int replayWhole = 0;
    // The over ends once its signal is gone, without the wait for the modem's sync.
    int quickAnswer = 0;
    char overLogFileName[200] = "";
    // --cm108: the HID device whose GPIO keys the transmitter, and the line
    // (1 to 4; negative: low while keyed).
    char cm108[80] = "";
    int cm108Gpio = 3;
    // --listen: the modes demodulated beside the -m mode, in the given order.
    int listenModes[4] = {};
    int listenCount = 0;
    // FreeDV Reporter: the service's host (none: no reporting) and port, the
    // station's locator, its frequency (0: the rig's, read through Hamlib)
    // and the message shown beside its spot (empty: how to call it).
    // The service is reached over TLS unless the port is 80 or
    // --freedvplain asks for a plain connection.
    char reporterHost[128] = "";
    int reporterPort = 443;
    int reporterPlain = 0;
    char gridSquare[9] = "";
    long long frequencyHz = 0;
    char spotMessage[120] = "";
    // --broadcastcallsigns, --broadcastaddress: one datagram per caller
    // heard with a callsign, for logging programs (multicast by default).
    int broadcastCallsigns = 0;
    char broadcastHost[64] = "224.0.0.1";
    int broadcastPort = 7177;
    // --pskreporter, --pskreporterhost: the callers heard, spotted on PSK
    // Reporter (off by default).
    int pskReporter = 0;
    char pskHost[128] = "report.pskreporter.info";
    int pskPort = 4739;
    // --overspage: the operator's page; --keepdays, --keepmb: the recording
    // budget (0: no limit).
    char oversPageFileName[200] = "";
    int keepDays = 0;
    int keepMegabytes = 0;
    // --spokenreport: the report read out in speech before the replay.
    int spokenReport = 0;
    // --identseconds: the ident S seconds of audio after the last
    // transmission, counted in card frames (0: -b's ticks time it).
    int identSeconds = 0;
    // --spokenident: the callsign read out in speech at the start of an ident.
    int spokenIdent = 0;
    // --httpport, --httpaddress: the pages' own read-only web server (port
    // 0: none), on loopback unless another address is given.
    int httpPort = 0;
    char httpAddress[64] = "127.0.0.1";
};
