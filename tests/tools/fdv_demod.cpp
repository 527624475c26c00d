// fdv_demod: decodes what the station transmitted, as another FreeDV station would.
//
// Raw S16_LE card audio (left channel) is converted in one continuous stream to 8 kHz and
// fed to freedv_rx in the portions freedv_nin asks for. The summary on stdout is one
// "key: value" per line: frames (freedv_rx calls; 1600 makes two per 40 ms codec frame),
// sync_frames (calls after which freedv_get_sync was non-zero), first_sync_frame
// (1-based, 0 if never), bit_frames (calls that returned payload bits), speech_samples,
// text (all received characters), messages, and a "message:" line for each non-empty
// message ended by a carriage return; the first can be a fragment, as the receiver may
// join mid-message. In text and messages CR is shown as \r, LF as \n. With --reliable
// the text channel is read as reliable text instead (FreeDV's callsign), and a
// "callsign:" line is printed for each callsign decoded.
//
// --bits-out follows fdv_mod's convention, one record per bit frame. 700C/700D/700E: the
// received payload bits, one byte (0/1) per bit, bits_per_modem_frame bytes. 1600: the
// received codec2 frame packed into 7 bytes, spare bit (0x20 of byte 0, text on air)
// cleared. codec2 1.0.5 has no getter for these bits, so they are read from the modem's
// rx_payload_bits through a view of its leading fields, checked first against every
// public getter; --bits-out is refused if any disagrees. The modem holds sync into the
// silence after a signal, so a few records of noise can follow the real frames.

#include <codec2/freedv_api.h>
#include <codec2/modem_stats.h>
#include <codec2/reliable_text.h>
#include <samplerate.h>
#include <sndfile.h>

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fdv_common.h"
#include "modem/codec2edge.h"

const char *toolName = "fdv_demod";
const char *usageText =
    "usage: fdv_demod --in FILE|- [--mode 1600|700C|700D|700E] [--rate R] [--channels 1|2]\n"
    "                 [--speech-out FILE.wav] [--bits-out FILE] [--text-out FILE]\n"
    "                 [--frames-out FILE] [--bits-at FILE] [--converter fastest|medium]\n"
    "                 [--reliable]\n"
    "Decodes raw interleaved S16_LE at R Hz (default 48000, 2 channels, left one used).\n"
    "  --mode        default 700D\n"
    "  --converter   libsamplerate's sinc converter to 8 kHz (default medium); fastest is\n"
    "                the station's own, so that both decode the same samples\n"
    "  --speech-out  decoded speech, 8 kHz mono 16-bit WAV\n"
    "  --text-out    the received text characters, unchanged\n"
    "  --frames-out  a line per demodulator call: its start in seconds of the input, sync,\n"
    "                the modem's bit errors and known bits of that call, its SNR estimate\n"
    "  --bits-out    per frame with payload: 700C/700D/700E the payload bits, one byte\n"
    "                per bit (bits_per_modem_frame bytes); 1600 the codec2 frame packed\n"
    "                into 7 bytes, spare bit 0x20 of byte 0 cleared (fdv_mod's convention)\n"
    "  --reliable    read the text channel as reliable text (a callsign), not free text\n"
    "  --bits-at     a line per --bits-out record: the start in seconds of the input of\n"
    "                the demodulator call that completed it\n"
    "Prints frames, sync_frames, first_sync_frame, bit_frames, speech_samples, text,\n"
    "messages and one message line per message ended by a carriage return; in text and\n"
    "message lines \\r and \\n stand for CR and LF, \\xHH for other control characters;\n"
    "with --reliable, one callsign line per callsign decoded.\n";

namespace {

// The station's own view of the modem object, refused when it does not match
// this codec2 build.
void checkView(freedv *fdv)
{
    if (const char *field = checkModemView(fdv))
        fail(std::string("--bits-out: this codec2 build's modem layout differs (") + field + ")");
}

struct TextSink {
    std::string text;
    std::vector<std::string> callsigns;
    bool decoded = false;
};

void receivedChar(void *state, char c) { static_cast<TextSink *>(state)->text += c; }

// One continuous conversion from the card rate to 8 kHz, so block edges leave no trace.
class Resampler {
public:
    Resampler(int rate, int converter) : ratio_(8000.0 / rate)
    {
        if (rate == 8000) return;
        int err = 0;
        src_ = src_new(converter, 1, &err);
        if (!src_) fail(std::string("src_new: ") + src_strerror(err));
    }
    ~Resampler() { if (src_) src_delete(src_); }

    void convert(const std::vector<float> &in, bool last, std::vector<short> &out)
    {
        std::vector<float> y;
        if (!src_) {
            y = in;
        } else {
            std::vector<float> buf(size_t(in.size() * ratio_) + 256);
            SRC_DATA d{};
            d.data_in = in.data();
            d.input_frames = long(in.size());
            d.src_ratio = ratio_;
            d.end_of_input = last;
            for (;;) {
                d.data_out = buf.data();
                d.output_frames = long(buf.size());
                int err = src_process(src_, &d);
                if (err) fail(std::string("src_process: ") + src_strerror(err));
                y.insert(y.end(), buf.data(), buf.data() + d.output_frames_gen);
                d.data_in += d.input_frames_used;
                d.input_frames -= d.input_frames_used;
                if (d.input_frames == 0 && (!last || d.output_frames_gen == 0)) break;
            }
        }
        size_t old = out.size();
        out.resize(old + y.size());
        src_float_to_short_array(y.data(), &out[old], int(y.size()));
    }

private:
    double ratio_;
    SRC_STATE *src_ = nullptr;
};

// Keeps each summary entry on one line: \r and \n as two characters, other control
// characters as \xHH.
std::string printable(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        char hex[8];
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if ((c < 0x20 && c != '\t') || c == 0x7f) { snprintf(hex, sizeof hex, "\\x%02x", c); out += hex; }
        else out += char(c);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    std::string modeName = "700D", inPath, speechPath, bitsPath, textPath, framesPath, bitsAtPath;
    int rate = 48000, channels = 2, converter = SRC_SINC_MEDIUM_QUALITY;
    bool reliable = false;
    const option longOpts[] = {
        {"mode", required_argument, nullptr, 'm'},       {"in", required_argument, nullptr, 'i'},
        {"rate", required_argument, nullptr, 'r'},       {"channels", required_argument, nullptr, 'c'},
        {"speech-out", required_argument, nullptr, 's'}, {"bits-out", required_argument, nullptr, 'b'},
        {"text-out", required_argument, nullptr, 't'},   {"help", no_argument, nullptr, 'h'},
        {"frames-out", required_argument, nullptr, 'f'}, {"reliable", no_argument, nullptr, 'R'},
        {"bits-at", required_argument, nullptr, 'a'},     {"converter", required_argument, nullptr, 'C'},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int opt; (opt = getopt_long(argc, argv, "h", longOpts, nullptr)) != -1;) {
        switch (opt) {
        case 'm': modeName = optarg; break;
        case 'i': inPath = optarg; break;
        case 'r': rate = int(number("rate", optarg, 8000, 192000, true)); break;
        case 'c': channels = int(number("channels", optarg, 1, 2, true)); break;
        case 's': speechPath = optarg; break;
        case 'b': bitsPath = optarg; break;
        case 't': textPath = optarg; break;
        case 'f': framesPath = optarg; break;
        case 'R': reliable = true; break;
        case 'a': bitsAtPath = optarg; break;
        case 'C':
            if (strcmp(optarg, "fastest") == 0) converter = SRC_SINC_FASTEST;
            else if (strcmp(optarg, "medium") == 0) converter = SRC_SINC_MEDIUM_QUALITY;
            else fail(std::string("--converter: fastest or medium, not ") + optarg);
            break;
        case 'h': usage();
        default: fail(std::string("bad option or missing value: ") + argv[optind - 1] + " (see --help)");
        }
    }
    if (optind < argc) fail(std::string("unexpected argument: ") + argv[optind]);
    if (inPath.empty()) fail("--in FILE (or - for stdin) is required");
    int mode = modeValue(modeName);
    FILE *in = inPath == "-" ? stdin : fopen(inPath.c_str(), "rb");
    if (!in) fail("cannot open " + inPath + ": " + strerror(errno));

    freedv *fdv = openModem(mode, modeName);
    if (freedv_get_modem_sample_rate(fdv) != 8000) fail("unexpected modem rate");
    TextSink sink;
    freedv_set_callback_txt(fdv, receivedChar, nullptr, &sink);
    reliable_text_t rt = nullptr;
    if (reliable) {
        if (mode == FREEDV_MODE_700C) fail("--reliable: 700C has no text channel");
        rt = reliable_text_create();
        if (!rt) fail("reliable_text_create failed");
        reliable_text_use_with_freedv(rt, fdv, [](reliable_text_t, const char *text, int length, void *state) {
            TextSink *s = static_cast<TextSink *>(state);
            s->callsigns.emplace_back(text, size_t(length));
            s->decoded = true;
        }, &sink);
    }

    FILE *bitsFile = nullptr;
    if (!bitsPath.empty()) {
        checkView(fdv);
        bitsFile = fopen(bitsPath.c_str(), "wb");
        if (!bitsFile) fail("cannot create " + bitsPath + ": " + strerror(errno));
    }
    SNDFILE *speechFile = nullptr;
    if (!speechPath.empty()) {
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        speechFile = sf_open(speechPath.c_str(), SFM_WRITE, &info);
        if (!speechFile) fail("cannot create " + speechPath + ": " + sf_strerror(nullptr));
    }

    FILE *framesFile = nullptr;
    if (!framesPath.empty()) {
        framesFile = fopen(framesPath.c_str(), "w");
        if (!framesFile) fail("cannot create " + framesPath + ": " + strerror(errno));
    }
    FILE *bitsAtFile = nullptr;
    if (!bitsAtPath.empty()) {
        bitsAtFile = fopen(bitsAtPath.c_str(), "w");
        if (!bitsAtFile) fail("cannot create " + bitsAtPath + ": " + strerror(errno));
    }
    long consumed = 0, lastErrors = 0, lastBits = 0;

    Resampler resampler(rate, converter);
    std::vector<short> modemIn, speech(size_t(freedv_get_n_max_speech_samples(fdv)));
    std::vector<short> block(4096 * size_t(channels));
    size_t carried = 0;  // samples of an incomplete card frame kept for the next read
    long frames = 0, syncFrames = 0, firstSync = 0, bitFrames = 0, speechSamples = 0;
    for (bool last = false; !last;) {
        size_t got = fread(block.data() + carried, sizeof(short), block.size() - carried, in);
        if (ferror(in)) fail("reading " + inPath + ": " + strerror(errno));
        last = feof(in);
        size_t total = carried + got, nFrames = total / channels;
        std::vector<float> left(nFrames);
        for (size_t i = 0; i < nFrames; i++) left[i] = block[i * channels] / 32768.0f;
        carried = total - nFrames * channels;
        memmove(block.data(), block.data() + nFrames * channels, carried * sizeof(short));
        resampler.convert(left, last, modemIn);

        size_t used = 0;
        for (int nin = freedv_nin(fdv); modemIn.size() - used >= size_t(nin); nin = freedv_nin(fdv)) {
            int nout = freedv_rx(fdv, speech.data(), &modemIn[used]);
            // Once it has decoded, codec2's decoder must be restarted before it
            // is given more symbols.
            if (sink.decoded) {
                reliable_text_reset(rt);
                sink.decoded = false;
            }
            used += size_t(nin);
            if (framesFile) {
                int sync = 0;
                float snr = 0;
                freedv_get_modem_stats(fdv, &sync, &snr);
                const long errors = freedv_get_total_bit_errors(fdv), bits = freedv_get_total_bits(fdv);
                fprintf(framesFile, "%.4f %d %ld %ld %.2f\n", consumed / 8000.0, freedv_get_sync(fdv),
                        errors - lastErrors, bits - lastBits, snr);
                lastErrors = errors;
                lastBits = bits;
            }
            const long callStart = consumed;
            consumed += nin;
            frames++;
            speechSamples += nout;
            if (freedv_get_sync(fdv)) {
                syncFrames++;
                if (!firstSync) firstSync = frames;
            }
            if (speechFile && nout > 0 && sf_write_short(speechFile, speech.data(), nout) != nout)
                fail("writing " + speechPath + " failed");
            if (!(freedv_get_rx_status(fdv) & FREEDV_RX_BITS)) continue;
            bitFrames++;
            if (bitsAtFile) fprintf(bitsAtFile, "%.4f\n", callStart / 8000.0);
            if (!bitsFile) continue;
            if (mode == FREEDV_MODE_1600) {
                unsigned char packed[8] = {};
                const int codecBits = freedv_get_bits_per_codec_frame(fdv);
                freedv_pack(packed, receivedFrameBits(fdv), codecBits);
                packed[0] &= 0xdf;
                fwrite(packed, 1, size_t(codecBits + 7) / 8, bitsFile);
            } else {
                fwrite(receivedFrameBits(fdv), 1, size_t(freedv_get_bits_per_modem_frame(fdv)), bitsFile);
            }
        }
        modemIn.erase(modemIn.begin(), modemIn.begin() + long(used));
    }
    if (in != stdin) fclose(in);
    if (framesFile && (ferror(framesFile) || fclose(framesFile) != 0)) fail("writing " + framesPath + " failed");
    if (bitsFile && (ferror(bitsFile) || fclose(bitsFile) != 0)) fail("writing " + bitsPath + " failed");
    if (bitsAtFile && (ferror(bitsAtFile) || fclose(bitsAtFile) != 0)) fail("writing " + bitsAtPath + " failed");
    if (speechFile) sf_close(speechFile);
    if (!textPath.empty()) {
        FILE *t = fopen(textPath.c_str(), "wb");
        if (!t || fwrite(sink.text.data(), 1, sink.text.size(), t) != sink.text.size() || fclose(t) != 0)
            fail("cannot write " + textPath);
    }

    std::vector<std::string> messages;
    std::string current;
    for (char c : sink.text) {
        if (c != '\r') { current += c; continue; }
        if (!current.empty()) messages.push_back(current);
        current.clear();
    }
    printf("frames: %ld\nsync_frames: %ld\nfirst_sync_frame: %ld\nbit_frames: %ld\n", frames,
           syncFrames, firstSync, bitFrames);
    printf("speech_samples: %ld\ntext: %s\nmessages: %zu\n", speechSamples, printable(sink.text).c_str(),
           messages.size());
    for (const auto &m : messages) printf("message: %s\n", printable(m).c_str());
    for (const auto &c : sink.callsigns) printf("callsign: %s\n", printable(c).c_str());
    if (rt) reliable_text_destroy(rt);
    freedv_close(fdv);
    return 0;
}
