// fdv_mod: makes the FreeDV signal a transceiver would hand to the station's sound card:
// speech encoded and modulated frame by frame with freedv_tx, a message repeated in the
// text channel, silence around it, converted in one continuous stream to the card rate.
//
// --bits-out records what each modem frame carried, so a test can find the frames a
// parrot station replays. No public getter yields the modem's payload, so the speech is
// encoded again by a codec2 instance of our own, fed the same frames from the same fresh
// state (equal to the modem's payload bit for bit on codec2 1.0.5). 700C/700D/700E: the
// payload bits, one byte (0/1) per bit, bits_per_modem_frame bytes per frame. 1600: the
// packed codec2 frame (7 bytes) with its spare bit (0x20 of byte 0) cleared, because on
// air that bit carries the text. Frames lost in a --gap are written too.

#include <codec2/codec2.h>
#include <codec2/freedv_api.h>
#include <codec2/reliable_text.h>
#include <samplerate.h>
#include <sndfile.h>

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fdv_common.h"

// Speech is read whole as 8 kHz mono, cut into modem frames, modulated, blanked where a gap was
// asked for and passed to one emit step in main. Without noise or fading, that step writes to
// CardWriter at once; with either, it collects the whole 8 kHz stream, which is faded, given its
// noise and written in one go. CardWriter keeps the rate converter's state between calls, so the
// samples must reach one instance in order and finish() must come last. With --bits-out, a second
// encoder runs over the same speech in step with the modem. Errors end the process through fail().
const char *toolName = "fdv_mod";
const char *usageText =
    "usage: fdv_mod --out FILE|- [--mode 1600|700C|700D|700E] [--text STRING | --callsign CALL]\n"
    "               [--speech FILE] [--seconds S] [--lead-silence S] [--tail-silence S]\n"
    "               [--rate R] [--channels 1|2] [--amplitude A] [--bits-out FILE]\n"
    "               [--gap-at S --gap-len S] [--snr DB [--seed N]] [--fading HZ [--delay MS]]\n"
    "Writes a FreeDV signal as raw interleaved S16_LE at R Hz (default 48000, 2 channels).\n"
    "  --mode      default 700D\n"
    "  --text      sent over and over in the text channel; escapes \\r \\n \\t \\\\\n"
    "              (the station completes a message at \\r)\n"
    "  --callsign  sent as reliable text in place of free text, as FreeDV's application\n"
    "              does with its reporting on (at most 8 of the characters its code\n"
    "              has: letters, digits and &'()*+,-./, which a prankster may send)\n"
    "  --speech    any libsndfile format, mixed to mono, resampled to 8 kHz\n"
    "              (default speech/short.wav beside this program, 3 s made at build\n"
    "              time); repeats to fill --seconds\n"
    "  --seconds   signal length (default: one pass of the speech file)\n"
    "  --lead-silence, --tail-silence  silence around the signal (default 0.5 s each)\n"
    "  --amplitude scale of the modem output (default 0.5: peaks near 8200, -12 dBFS)\n"
    "  --gap-at S --gap-len S  silence replaces the signal from S s after its start\n"
    "  --snr       white Gaussian noise over the whole stream, lead and tail included,\n"
    "              at this SNR of the signal in a 3 kHz bandwidth (the 8 kHz stream's\n"
    "              noise power is S * 4000 / (3000 * 10^(DB/10))); --seed picks the noise\n"
    "  --fading    two-path Rayleigh fading before the noise: two paths of equal mean power,\n"
    "              the second --delay MS later (default 2), each faded with this Doppler\n"
    "              spread in Hz (1 with 2 ms: the CCIR poor channel); S is the mean power\n"
    "  --bits-out  per modem frame: 700C/700D/700E the payload bits, one byte per bit\n"
    "              (bits_per_modem_frame bytes); 1600 the packed codec2 frame (7 bytes)\n"
    "              with the spare bit 0x20 of byte 0 cleared, as it carries text on air\n";

namespace {

std::string unescape(const char *s)
{
    std::string out;
    for (; *s; ++s) {
        if (*s != '\\') { out += *s; continue; }
        // The increment steps onto the character after the backslash. A lone backslash at the end
        // lands on the terminating NUL and goes to default, which does not return, so the loop's
        // own increment cannot step past the terminator.
        switch (*++s) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        default: fail("--text: unknown escape (use \\r \\n \\t \\\\)");
        }
    }
    return out;
}

// The text callback is a plain function pointer; its state is the message and a cursor.
struct TextSource {
    std::string text;
    size_t next = 0;
};

// Hands out one character per call and wraps at the end: "CQ" followed by CR gives C, Q, CR, C and
// so on. The text must not be empty, or the modulo would divide by zero; main installs this
// callback only when there is text.
char nextTxChar(void *state)
{
    auto *src = static_cast<TextSource *>(state);
    char c = src->text[src->next];
    src->next = (src->next + 1) % src->text.size();
    return c;
}

// Speech as 8 kHz mono samples, whatever the file's rate and channel count.
std::vector<short> loadSpeech(const std::string &path)
{
    // libsndfile wants the format field zero when it opens a file for reading, hence the empty
    // braces.
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) fail("cannot read speech file " + path + ": " + sf_strerror(nullptr));
    std::vector<float> frames(size_t(info.frames) * info.channels);
    // The count is in frames, one sample per channel each, and can be lower than the header
    // promised. Everything below is therefore sized from got, not from info.frames.
    sf_count_t got = sf_readf_float(sf, frames.data(), info.frames);
    sf_close(sf);
    if (got <= 0) fail("speech file " + path + " holds no samples");
    std::vector<float> mono(got);
    for (sf_count_t i = 0; i < got; i++) {
        float sum = 0;
        for (int c = 0; c < info.channels; c++) sum += frames[i * info.channels + c];
        // The mean rather than the sum keeps the mix in range: two channels at 1.0 give 1.0, not
        // 2.0.
        mono[i] = sum / info.channels;
    }
    if (info.samplerate != 8000) {
        double ratio = 8000.0 / info.samplerate;
        // Room for the expected length plus a little slack. 3 s at 44100 Hz are 132300 frames and
        // give about 24000 samples; the resize below cuts the buffer to what was really produced.
        std::vector<float> out(size_t(std::ceil(got * ratio)) + 16);
        // The fields are filled by position: input, output, the two lengths, three values left at
        // zero (used, generated, end of input), then the ratio.
        SRC_DATA d{mono.data(), out.data(), long(got), long(out.size()), 0, 0, 0, ratio};
        int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1);
        if (err) fail(std::string("resampling speech: ") + src_strerror(err));
        out.resize(d.output_frames_gen);
        mono.swap(out);
    }
    std::vector<short> speech(mono.size());
    src_float_to_short_array(mono.data(), speech.data(), int(mono.size()));
    return speech;
}

// Turns the 8 kHz modem stream into card-rate frames, as one continuous conversion so
// block edges leave no trace, and writes them out.
class CardWriter {
public:
    CardWriter(FILE *out, int rate, int channels, float scale)
        : out_(out), channels_(channels), scale_(scale), ratio_(rate / 8000.0)
    {
        // At 8000 Hz no converter is made, and the null src_ is what convert() takes as the sign
        // to pass samples straight through.
        if (rate != 8000) {
            int err = 0;
            src_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
            if (!src_) fail(std::string("src_new: ") + src_strerror(err));
        }
    }
    ~CardWriter() { if (src_) src_delete(src_); }

    void write(const short *x, size_t n) { convert(x, n, false); }
    void silence(size_t n) { convert(std::vector<short>(n).data(), n, false); }
    // Passes no samples but marks the end of input, so that the converter gives up what its filter
    // still holds. Without this call the last moments of the stream would be missing at rates
    // other than 8000.
    void finish() { convert(nullptr, 0, true); }

private:
    void convert(const short *x, size_t n, bool last)
    {
        std::vector<float> in(n);
        // The amplitude is applied before the conversion, and full scale becomes 1.0 as
        // libsamplerate expects: 16384 at amplitude 0.5 becomes 0.25.
        for (size_t i = 0; i < n; i++) in[i] = x[i] * scale_ / 32768.0f;
        if (!src_) { emit(in.data(), n); return; }
        // Sized for the usual output of n samples plus slack: 1280 samples to 48 kHz give 7680 +
        // 256. In finish() n is 0 and the 256 alone remain, so the tail is drained in several
        // rounds if need be.
        std::vector<float> buf(size_t(n * ratio_) + 256);
        SRC_DATA d{};
        d.data_in = in.data();
        d.input_frames = long(n);
        d.src_ratio = ratio_;
        d.end_of_input = last;
        // One src_process call may take only part of the input or fill the buffer, so the pointers
        // move on by what was used and the call is repeated.
        for (;;) {
            d.data_out = buf.data();
            d.output_frames = long(buf.size());
            int err = src_process(src_, &d);
            if (err) fail(std::string("src_process: ") + src_strerror(err));
            emit(buf.data(), size_t(d.output_frames_gen));
            d.data_in += d.input_frames_used;
            d.input_frames -= d.input_frames_used;
            // Within the stream the loop ends when the input is used up; the converter keeps its
            // remainder for the next block. At the end of the stream it goes on until a round
            // yields nothing, as output can still come after the input has run out.
            if (d.input_frames == 0 && (!last || d.output_frames_gen == 0)) break;
        }
    }

    void emit(const float *y, size_t n)
    {
        std::vector<short> mono(n), frames(n * channels_);
        // The library's conversion clips at the 16-bit limits, so overshoot from the filter or a
        // large amplitude does not wrap round.
        src_float_to_short_array(y, mono.data(), int(n));
        for (size_t i = 0; i < n; i++)
            for (int c = 0; c < channels_; c++) frames[i * channels_ + c] = mono[i];
        if (fwrite(frames.data(), sizeof(short), frames.size(), out_) != frames.size())
            fail(std::string("write failed: ") + strerror(errno));
    }

    FILE *out_;
    int channels_;
    float scale_;
    double ratio_;
    // Owned by this object and null at 8 kHz. It carries the filter's history from one block to
    // the next.
    SRC_STATE *src_ = nullptr;
};

// The quadrature of a real 8 kHz stream: a windowed Hilbert transformer, the
// stream taken as zero beyond its ends.
std::vector<double> quadrature(const std::vector<double> &x)
{
    // 63 taps on either side of the centre, 127 in all. The filter is centred on the current
    // sample and so adds no delay: q[t] belongs to x[t], which fade() relies on.
    const int half = 63;
    std::vector<double> h(2 * half + 1, 0.0);
    for (int n = -half; n <= half; n++)
        if (n % 2 != 0) h[n + half] = 2.0 / (M_PI * n) * (0.54 + 0.46 * std::cos(M_PI * n / half));
    std::vector<double> q(x.size(), 0.0);
    for (long t = 0; t < long(x.size()); t++) {
        double acc = 0;
        for (int k = -half; k <= half; k++) {
            const long i = t - k;
            if (i >= 0 && i < long(x.size())) acc += h[k + half] * x[size_t(i)];
        }
        q[size_t(t)] = acc;
    }
    return q;
}

// A complex Rayleigh fading gain of unit mean power: a sum of sinusoids with
// Doppler shifts spread over +-fd (Jakes' model), sampled at 8 kHz.
struct FadingPath {
    static constexpr int waves = 32;
    double freq[waves], phase[waves];
    FadingPath(double fd, std::mt19937 &rng)
    {
        std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
        for (int m = 0; m < waves; m++) {
            // The cosine of a random angle puts each shift between -fd and +fd, here in radians
            // per second. Frequency and phase are drawn in turn from the shared generator, so
            // changing the order or the number of waves changes the channel a given seed produces.
            freq[m] = 2.0 * M_PI * fd * std::cos(angle(rng));
            phase[m] = angle(rng);
        }
    }
    void gain(double t, double &re, double &im) const
    {
        re = im = 0;
        for (int m = 0; m < waves; m++) {
            re += std::cos(freq[m] * t + phase[m]);
            im += std::sin(freq[m] * t + phase[m]);
        }
        // 32 unit phasors with random phases have a mean power of 32 together; dividing by the
        // root of 32 brings it to 1.
        re /= std::sqrt(double(waves));
        im /= std::sqrt(double(waves));
    }
};

// Two paths of half the power each, the second delayed: Re{g1 x(t) + g2 x(t - d)}.
void fade(std::vector<double> &x, double fd, double delayMs, std::mt19937 &rng)
{
    const std::vector<double> q = quadrature(x);
    // Both paths draw from the same generator, one after the other, and so fade independently.
    const FadingPath one(fd, rng), two(fd, rng);
    // 8 samples per millisecond, rounded to a whole sample: the default 2 ms gives 16.
    const long d = std::lround(delayMs * 8.0);
    std::vector<double> y(x.size());
    for (long t = 0; t < long(x.size()); t++) {
        double r1, i1, r2, i2;
        one.gain(t / 8000.0, r1, i1);
        two.gain(t / 8000.0, r2, i2);
        // The real part of the complex gain times the analytic signal x + jq. This shifts the
        // signal's phase as well as its level, which scaling x alone could not do.
        double v = r1 * x[size_t(t)] - i1 * q[size_t(t)];
        // The delayed path is silent until its first sample arrives; the test also keeps the index
        // from going negative. The output is as long as the input, so the last d samples of this
        // path are dropped.
        if (t >= d) v += r2 * x[size_t(t - d)] - i2 * q[size_t(t - d)];
        // Two independent paths of unit mean power add up to twice the power; this restores it on
        // average, though a short signal can come out stronger or weaker.
        y[size_t(t)] = v / std::sqrt(2.0);
    }
    x.swap(y);
}

// The build makes its speech samples in speech/ beside the tools.
std::string defaultSpeech() {
    char self[4096];
    // readlink does not terminate what it writes, so the string is built from the returned length.
    // If the link cannot be read, the path is taken relative to the working directory.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "speech/short.wav";
    std::string dir(self, size_t(n));
    // The slash is kept: /opt/t/fdv_mod gives /opt/t/speech/short.wav.
    return dir.substr(0, dir.rfind('/') + 1) + "speech/short.wav";
}

} // namespace

int main(int argc, char **argv)
{
    std::string modeName = "700D", speechPath = defaultSpeech();
    std::string outPath, bitsPath, callsign;
    TextSource text;
    // -1 stands for "not given" in seconds and gapAt; the options accept nothing below 0, so the
    // two cannot be confused.
    double seconds = -1, lead = 0.5, tail = 0.5, gapAt = -1, gapLen = 0;
    int rate = 48000, channels = 2;
    float amplitude = 0.5f;
    double snrDb = 0, fadingHz = 0, delayMs = 2;
    // A flag of its own, because 0 dB is a valid SNR. Fading needs none: its option starts at
    // 0.01, so 0 means off.
    bool withNoise = false;
    unsigned seed = 1;

    const option longOpts[] = {
        {"mode", required_argument, nullptr, 'm'},      {"text", required_argument, nullptr, 't'},
        {"speech", required_argument, nullptr, 's'},    {"seconds", required_argument, nullptr, 'S'},
        {"lead-silence", required_argument, nullptr, 'L'},
        {"tail-silence", required_argument, nullptr, 'T'},
        {"rate", required_argument, nullptr, 'r'},      {"channels", required_argument, nullptr, 'c'},
        {"amplitude", required_argument, nullptr, 'a'}, {"out", required_argument, nullptr, 'o'},
        {"bits-out", required_argument, nullptr, 'b'},  {"gap-at", required_argument, nullptr, 'g'},
        {"gap-len", required_argument, nullptr, 'G'},   {"help", no_argument, nullptr, 'h'},
        {"snr", required_argument, nullptr, 'n'},       {"seed", required_argument, nullptr, 'e'},
        {"fading", required_argument, nullptr, 'F'},    {"delay", required_argument, nullptr, 'D'},
        {"callsign", required_argument, nullptr, 'C'},
        {nullptr, 0, nullptr, 0}};
    // Silences getopt's own messages; the default case below reports the error in this tool's
    // one-line form.
    opterr = 0;
    for (int opt; (opt = getopt_long(argc, argv, "h", longOpts, nullptr)) != -1;) {
        switch (opt) {
        case 'm': modeName = optarg; break;
        case 't': text.text = unescape(optarg); break;
        case 'C': callsign = optarg; break;
        case 's': speechPath = optarg; break;
        case 'S': seconds = number("seconds", optarg, 0, 86400); break;
        case 'L': lead = number("lead-silence", optarg, 0, 3600); break;
        case 'T': tail = number("tail-silence", optarg, 0, 3600); break;
        case 'r': rate = int(number("rate", optarg, 8000, 192000, true)); break;
        case 'c': channels = int(number("channels", optarg, 1, 2, true)); break;
        case 'a': amplitude = float(number("amplitude", optarg, 0, 2)); break;
        case 'o': outPath = optarg; break;
        case 'b': bitsPath = optarg; break;
        case 'g': gapAt = number("gap-at", optarg, 0, 86400); break;
        case 'G': gapLen = number("gap-len", optarg, 0, 86400); break;
        case 'n': snrDb = number("snr", optarg, -20, 100); withNoise = true; break;
        case 'e': seed = unsigned(number("seed", optarg, 0, 4e9)); break;
        case 'F': fadingHz = number("fading", optarg, 0.01, 100); break;
        case 'D': delayMs = number("delay", optarg, 0, 20); break;
        case 'h': usage();
        default: fail(std::string("bad option or missing value: ") + argv[optind - 1] + " (see --help)");
        }
    }
    if (optind < argc) fail(std::string("unexpected argument: ") + argv[optind]);
    if (outPath.empty()) fail("--out FILE (or - for stdout) is required");
    if (!callsign.empty() && !text.text.empty()) fail("--text and --callsign: one text channel, one of them");
    if (callsign.size() > 8 ||
        callsign.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789&'()*+,-./") !=
            std::string::npos)
        fail("--callsign takes at most 8 letters, digits and &'()*+,-./: " + callsign);
    // Refuses one without the other, and also a gap of length 0.
    if ((gapAt >= 0) != (gapLen > 0)) fail("--gap-at and --gap-len go together");
    int mode = modeValue(modeName);
    std::vector<short> speech = loadSpeech(speechPath);

    freedv *fdv = openModem(mode, modeName);
    // The modem gets a pointer to this local variable, which lives until main returns, after the
    // modem is closed.
    if (!text.text.empty()) freedv_set_callback_txt(fdv, nullptr, nextTxChar, &text);
    reliable_text_t reliable = nullptr;
    if (!callsign.empty()) {
        if (mode == FREEDV_MODE_700C) fail("--callsign: 700C has no text channel");
        reliable = reliable_text_create();
        if (!reliable) fail("reliable_text_create failed");
        reliable_text_set_string(reliable, callsign.c_str(), int(callsign.size()));
        // The receive callback is empty because this tool only transmits.
        reliable_text_use_with_freedv(reliable, fdv, [](reliable_text_t, const char *, int, void *) {}, nullptr);
    }

    const int nSpeech = freedv_get_n_speech_samples(fdv);
    const int nModem = freedv_get_n_nom_modem_samples(fdv);
    const int fsm = freedv_get_modem_sample_rate(fdv);
    if (fsm != 8000) fail("unexpected modem rate " + std::to_string(fsm));
    if (seconds < 0) seconds = double(speech.size()) / 8000;
    // Rounded up to whole modem frames: 3 s in 700D are 24000 / 1280 = 18.75, so 19 frames or 3.04
    // s are sent.
    const long nFrames = long(std::ceil(seconds * fsm / nModem));

    // Our own encoder, started from the same fresh state as the modem's.
    CODEC2 *codec = nullptr;
    FILE *bitsFile = nullptr;
    int nCodecFrames = 0, codecBits = 0;
    if (!bitsPath.empty()) {
        codec = codec2_create(mode == FREEDV_MODE_1600 ? CODEC2_MODE_1300 : CODEC2_MODE_700C);
        if (!codec) fail("codec2_create failed");
        codecBits = codec2_bits_per_frame(codec);
        // One modem frame can carry several codec frames: in 700D, 1280 speech samples over 320
        // per codec frame make 4.
        nCodecFrames = nSpeech / codec2_samples_per_frame(codec);
        // Records from an encoder whose frames differ from the modem's would be useless for
        // comparison, so a mismatch stops the run before anything is written.
        if (codecBits != freedv_get_bits_per_codec_frame(fdv) ||
            (mode != FREEDV_MODE_1600 && nCodecFrames * codecBits != freedv_get_bits_per_modem_frame(fdv)))
            fail("codec2 frame sizes do not match the modem's");
        bitsFile = fopen(bitsPath.c_str(), "wb");
        if (!bitsFile) fail("cannot create " + bitsPath + ": " + strerror(errno));
    }

    FILE *out = outPath == "-" ? stdout : fopen(outPath.c_str(), "wb");
    if (!out) fail("cannot create " + outPath + ": " + strerror(errno));
    CardWriter card(out, rate, channels, amplitude);
    // With --snr the 8 kHz stream is gathered first: the noise power
    // follows from the signal's.
    std::vector<short> stream;
    // Fading also needs the whole stream, since its filter looks ahead and its second path looks
    // back across frame edges.
    const bool gather = withNoise || fadingHz > 0;
    auto emit = [&](const short *x, size_t n) {
        if (gather) stream.insert(stream.end(), x, x + n);
        else card.write(x, n);
    };
    const std::vector<short> leadSilence(size_t(lead * 8000)), tailSilence(size_t(tail * 8000));
    emit(leadSilence.data(), leadSilence.size());

    // Sample positions counted from the start of the signal, not of the lead silence: a gap at 1 s
    // of 0.5 s covers 8000 up to but not including 12000. Without a gap the end lies at -8000,
    // before the start, so no sample matches.
    const long gapStart = gapAt < 0 ? -1 : long(gapAt * fsm), gapEnd = long((gapAt + gapLen) * fsm);
    std::vector<short> speechIn(nSpeech), modOut(nModem);
    // Bits rounded up to bytes: 52 bits take 7 bytes, 28 take 4. Both buffers are empty without
    // --bits-out.
    std::vector<unsigned char> packed((codecBits + 7) / 8), bits(codecBits);
    size_t speechPos = 0;
    for (long frame = 0; frame < nFrames; frame++) {
        for (short &x : speechIn) {
            x = speech[speechPos];
            speechPos = (speechPos + 1) % speech.size();
        }
        freedv_tx(fdv, modOut.data(), speechIn.data());
        // t runs on across frames, so a gap may begin or end inside one. The samples are blanked
        // after modulation: speech, text and modem state advance as if nothing had been lost.
        for (long i = 0, t = frame * nModem; i < nModem; i++, t++)
            if (t >= gapStart && t < gapEnd) modOut[i] = 0;
        emit(modOut.data(), size_t(nModem));

        // Without --bits-out codec is null and the loop does not run. Each pass takes the next
        // equal share of the speech just modulated, in 700D from samples 0, 320, 640 and 960.
        for (int j = 0; codec && j < nCodecFrames; j++) {
            codec2_encode(codec, packed.data(), &speechIn[size_t(j) * nSpeech / nCodecFrames]);
            if (mode == FREEDV_MODE_1600) {
                packed[0] &= 0xdf;
                fwrite(packed.data(), 1, packed.size(), bitsFile);
            } else {
                freedv_unpack(bits.data(), packed.data(), codecBits);
                fwrite(bits.data(), 1, bits.size(), bitsFile);
            }
        }
    }
    emit(tailSilence.data(), tailSilence.size());
    if (gather) {
        // Only the signal counts towards the power, as silence would lower it and with it the
        // noise. The zeros of a gap do lie within this range.
        const size_t from = leadSilence.size(), to = stream.size() - tailSilence.size();
        double power = 0;
        for (size_t i = from; i < to; i++) power += double(stream[i]) * stream[i];
        // The lower bound of 1 avoids dividing by zero when --seconds 0 leaves no frames.
        power /= double(std::max<size_t>(to - from, 1));
        // One generator serves the fading first and then the noise, so the same seed gives
        // different noise with and without --fading.
        std::mt19937 rng(seed);
        std::vector<double> channel(stream.begin(), stream.end());
        // the fading keeps the mean power: the noise follows the unfaded signal's
        if (fadingHz > 0) fade(channel, fadingHz, delayMs, rng);
        // With a signal power of 1000000 and 10 dB, the noise power is 1000000 * 4000 / 30000 =
        // 133333 and sigma about 365. The amplitude is applied later, in CardWriter, to signal and
        // noise alike, so it leaves the ratio as it is.
        const double sigma =
            withNoise ? std::sqrt(power * 4000.0 / (3000.0 * std::pow(10.0, snrDb / 10.0))) : 0.0;
        // The distribution requires a deviation above zero. The 1.0 only satisfies that; no value
        // is drawn when sigma is 0.
        std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
        for (size_t i = 0; i < stream.size(); i++) {
            const double v = channel[i] + (sigma > 0 ? noise(rng) : 0.0);
            // Limited before the narrowing to short, so that strong noise clips at full scale
            // instead of wrapping to the opposite sign.
            stream[i] = short(std::clamp(std::lround(v), -32768L, 32767L));
        }
        card.write(stream.data(), stream.size());
    }
    card.finish();

    // Buffered data may reach the disk only in fclose, so its result is checked as well as the
    // stream's error flag.
    if (bitsFile && (ferror(bitsFile) || fclose(bitsFile) != 0)) fail("writing " + bitsPath + " failed");
    // Standard output is flushed but left open.
    if (fflush(out) != 0 || (out != stdout && fclose(out) != 0)) fail("writing " + outPath + " failed");
    if (codec) codec2_destroy(codec);
    if (reliable) reliable_text_destroy(reliable);
    freedv_close(fdv);
    return 0;
}
