// One FreeDV modem of the station: the codec2 object, its share of the
// converted card audio, and what it has heard since it last locked on. With
// --listen several listen side by side to the same audio; the one that owns
// the over is recorded and answers in its own mode.
#pragma once

#include <codec2/codec2_fifo.h>
#include <codec2/freedv_api.h>
#include <codec2/modem_stats.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "modem/overfigures.h"
#include "modem/reliabletext.h"
#include "modem/textchannel.h"

struct Modem {
    int mode = FREEDV_MODE_700D;
    struct freedv *f = nullptr;
    struct freedv_advanced adv {};
    struct FIFO *fifo = nullptr;
    // The nominal block: a pass transmitted in this mode carries one.
    int fsm = 0;
    int n8m = 0;
    int n48 = 0;
    float dT = 0.0f;

    int bits_per_codec_frame = 0;
    int bytes_per_codec_frame = 0;
    int bits_per_modem_frame = 0;
    int bytes_per_modem_frame = 0;
    // Captured bits per replayed frame: a modem frame, or 1600's codec frame.
    int replayBits = 0;
    std::vector<short> demod_in, speech_out;
    int nin = 0;
    int nout = 0;
    int nframes = 0;
    uint8_t *c2bits = nullptr;
    int FECnow = 0;
    int FEClast = 0;
    int FECerr = 0;
    struct MODEM_STATS stats {};
    float lastMetric = 0.0f;
    int sync = 0;
    float snr = 0.0f;

    // The over's figures, from the frame the modem locked on.
    std::vector<FrameTally> overFrames;
    // Frames this modem has put in the replay's capture, ever.
    long capturedFrames = 0;
    int totalBitsLast = 0;
    bool snrSampled = false;
    double snrSum = 0.0;
    int snrFrames = 0;
    // Frames in a row that decoded as signal (frames without known bits
    // leave it), and the seconds of audio since the last such frame.
    int signalRun = 0;
    float sinceSignal = 0.0f;
    // Seconds of audio since the last run of three such frames: noise comes
    // out as signal now and then (1600 one frame in seven), hardly ever
    // three times in a row.
    float sinceSignalRun = 0.0f;
    // Set by the text callback when a message with the trigger word is
    // complete; the SNR sample is taken after that frame.
    bool triggerWordHeard = false;

    // The over's modem: its text is the over's, its triggers the station's.
    bool ownsOver = false;
    // Lock-on of a modem that does not own the over, counted as the state
    // machine counts the owner's.
    bool locked = false;
    float syncSeconds = 0.0f;
    int syncPasses = 0;
    time_t lockedAt = 0;
    TextChannel text;
    AnswerRules rules;
    // Each decode of a callsign sent as reliable text (the same callsign
    // again every few seconds, while the caller sends it): what is told of
    // it as it is heard follows this count.
    long callsignsDecoded = 0;
    // With several modems, the generator of its speech decoder's random
    // numbers (modem/codec2edge.h); alone it draws from the library's own.
    bool ownSpeechNoise = false;
    unsigned long speechNoise = 1;
    // Reliable text that held no callsign, heard while the modem did not
    // own the over: said by the main thread after the pass.
    char ignoredText[callsignSize] = "";
    ReliableText reliable;
};

const char *modeName(int mode);
// The FreeDV mode of a name (1600, 700C, 700D, 700E); -1 for any other.
int modeNumber(const char *name);
