// codec2's edge: the station's view of the modem object, checked against the
// public getters, the exported but undeclared frame modulators and varicode
// table, and the two text-callback registrations the station defines so as
// to learn what codec2's reliable text registers, and the speech decoder's
// random generator, taken so that modems on several threads draw apart.
#include "modem/codec2edge.h"

#include <codec2/modem_stats.h>
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/log.h"

// The frame modulators, exported and undeclared alike: each modulates the
// frame in tx_payload_bits (one byte per bit) into the modem's samples.
extern "C" void freedv_comptx_ofdm(struct freedv *f, COMP mod_out[]);
extern "C" void freedv_comptx_fdmdv_1600(struct freedv *f, COMP mod_out[]);
extern "C" void freedv_comptx_700c(struct freedv *f, COMP mod_out[]);
// The varicode of each ASCII character, two bytes, its bits from the top down.
extern "C" const unsigned char varicode_table1[256];

namespace {

// The leading fields of codec2's modem object. Debian ships no header for
// it, so the view checks itself against the public getters before the
// station relies on it.
struct FreedvModemView {
    int mode;
    void *codec2;
    void *fdmdv;
    void *cohpsk;
    void *fsk;
    void *fmfsk;
    void *ofdm;
    void *ldpc;
    struct MODEM_STATS stats;
    void *lpcnet;
    void *deframer;
    void *filterA;
    void *filterB;
    int n_speech_samples;
    int n_nom_modem_samples;
    int n_max_modem_samples;
    int n_nat_modem_samples;
    int modem_sample_rate;
    int modem_symbol_rate;
    int speech_sample_rate;
    int bits_per_codec_frame;
    int bits_per_modem_frame;
    int n_codec_frames;
    uint8_t *tx_payload_bits;
    uint8_t *rx_payload_bits;
};

FreedvModemView *modemView(struct freedv *f) { return reinterpret_cast<FreedvModemView *>(f); }

using SetTxt = void (*)(struct freedv *, freedv_callback_rx, freedv_callback_tx, void *);
using SetTxtSym = void (*)(struct freedv *, TextSymbolCallback, void *);

// Set while codec2's reliable text links a decoder: what it registers is
// learnt here.
TextCallbacks *learning = nullptr;

SetTxt ownSetTxt() {
    static const SetTxt own = reinterpret_cast<SetTxt>(codec2Own("freedv_set_callback_txt", "the modem's text is neither heard nor sent"));
    return own;
}

SetTxtSym ownSetTxtSym() {
    static const SetTxtSym own = reinterpret_cast<SetTxtSym>(
        codec2Own("freedv_set_callback_txt_sym", "callsigns sent as reliable text are not decoded"));
    return own;
}

}  // namespace

void *codec2Own(const char *name, const char *without) {
    void *own = dlsym(RTLD_NEXT, name);
    if (own == nullptr) logLine(logWarning, "codec2's own %s was not found: %s\n", name, without);
    return own;
}

// codec2 registers the callbacks of its reliable text through these two;
// the station's own definitions learn them and hand them on to codec2's.
extern "C" void freedv_set_callback_txt(struct freedv *f, freedv_callback_rx rx, freedv_callback_tx tx,
                                        void *callback_state) {
    if (learning != nullptr) {
        learning->rx = rx;
        learning->tx = tx;
        learning->state = callback_state;
    }
    if (const SetTxt own = ownSetTxt()) own(f, rx, tx, callback_state);
}

extern "C" void freedv_set_callback_txt_sym(struct freedv *f, TextSymbolCallback rx, void *callback_state) {
    if (learning != nullptr) {
        learning->symbolRx = rx;
        learning->symbolState = callback_state;
    }
    if (const SetTxtSym own = ownSetTxtSym()) own(f, rx, callback_state);
}

bool setTextCallbacks(struct freedv *f, freedv_callback_rx rx, freedv_callback_tx tx, void *state) {
    if (ownSetTxt() == nullptr) return false;
    freedv_set_callback_txt(f, rx, tx, state);
    return true;
}

bool setTextSymbolCallback(struct freedv *f, TextSymbolCallback rx, void *state) {
    if (ownSetTxtSym() == nullptr) return false;
    freedv_set_callback_txt_sym(f, rx, state);
    return true;
}

bool useReliableText(reliable_text_t rt, struct freedv *f, on_text_rx_t decoded, void *state, TextCallbacks &learnt) {
    // Without codec2's own registrations the decoder would be linked to
    // nothing: it is not linked at all.
    if (ownSetTxt() == nullptr || ownSetTxtSym() == nullptr) return false;
    learnt = TextCallbacks();
    learning = &learnt;
    reliable_text_use_with_freedv(rt, f, decoded, state);
    learning = nullptr;
    return learnt.rx != nullptr && learnt.tx != nullptr && learnt.state == rt && learnt.symbolRx != nullptr &&
           learnt.symbolState == rt;
}

const char *checkModemView(struct freedv *f) {
    const FreedvModemView *v = modemView(f);
    struct Check {
        const char *name;
        long long viewed;
        long long expected;
    } checks[] = {
        {"mode", v->mode, freedv_get_mode(f)},
        {"codec2", reinterpret_cast<long long>(v->codec2), reinterpret_cast<long long>(freedv_get_codec2(f))},
        {"n_speech_samples", v->n_speech_samples, freedv_get_n_speech_samples(f)},
        {"n_nom_modem_samples", v->n_nom_modem_samples, freedv_get_n_nom_modem_samples(f)},
        {"n_max_modem_samples", v->n_max_modem_samples, freedv_get_n_max_modem_samples(f)},
        {"n_nat_modem_samples", v->n_nat_modem_samples, freedv_get_n_tx_modem_samples(f)},
        {"modem_sample_rate", v->modem_sample_rate, freedv_get_modem_sample_rate(f)},
        {"modem_symbol_rate", v->modem_symbol_rate, freedv_get_modem_symbol_rate(f)},
        {"speech_sample_rate", v->speech_sample_rate, freedv_get_speech_sample_rate(f)},
        {"bits_per_codec_frame", v->bits_per_codec_frame, freedv_get_bits_per_codec_frame(f)},
        {"bits_per_modem_frame", v->bits_per_modem_frame, freedv_get_bits_per_modem_frame(f)},
    };
    for (const Check &c : checks)
        if (c.viewed != c.expected) return c.name;
    if (v->n_codec_frames <= 0) return "n_codec_frames";
    // The payload buffers must be real heap blocks large enough for a whole
    // frame, read as bits or as codec frames.
    size_t needed = static_cast<size_t>(
        std::max(v->bits_per_modem_frame, v->n_codec_frames * v->bits_per_codec_frame));
    if (v->rx_payload_bits == nullptr || malloc_usable_size(v->rx_payload_bits) < needed)
        return "rx_payload_bits";
    if (v->tx_payload_bits == nullptr || malloc_usable_size(v->tx_payload_bits) < needed)
        return "tx_payload_bits";
    return nullptr;
}

bool modemViewFits(struct freedv *f) {
    // codec2 1.0.5 (FreeDV API 14) and 1.2.0 (15) lay the leading fields out
    // alike, so the version alone would refuse a build that works.
    const char *mismatch = checkModemView(f);
    if (mismatch != nullptr)
        logLine(logError, "modem object field differs in codec2 with FreeDV API version %d: %s\n",
                freedv_get_version(), mismatch);
    return mismatch == nullptr;
}

int codecFramesPerCall(struct freedv *f) { return modemView(f)->n_codec_frames; }

uint8_t *receivedFrameBits(struct freedv *f) { return modemView(f)->rx_payload_bits; }

int modulateFrameBits(struct freedv *f, const uint8_t *bits, int count, COMP out[]) {
    FreedvModemView *v = modemView(f);
    memcpy(v->tx_payload_bits, bits, static_cast<size_t>(count));
    switch (v->mode) {
    case FREEDV_MODE_1600:
        freedv_comptx_fdmdv_1600(f, out);
        return v->n_nom_modem_samples;
    case FREEDV_MODE_700C:
        freedv_comptx_700c(f, out);
        return v->n_nom_modem_samples;
    default:
        freedv_comptx_ofdm(f, out);
        return v->n_nat_modem_samples;
    }
}

int varicodeCharacter(unsigned short packed) {
    const unsigned high = packed >> 8, low = packed & 0xff;
    int found = -1;
    for (int i = 0; i < 128; i++)
        if (varicode_table1[2 * i] == high && varicode_table1[2 * i + 1] == low) found = i;
    return found;
}

// codec2's speech decoder calls codec2_rand, which the library exports and
// calls through the dynamic linker: the station's definition takes the
// calls, and gives each one to the generator the calling thread has chosen,
// or else to the library's own.
namespace {

thread_local unsigned long *chosen = nullptr;

using Rand = int (*)();

}  // namespace

void drawSpeechNoiseFrom(unsigned long *state) { chosen = state; }

// A modem's own generator is of the library's kind: the C standard's example.
extern "C" int codec2_rand() {
    unsigned long *state = chosen;
    if (state == nullptr) {
        static const Rand own = reinterpret_cast<Rand>(dlsym(RTLD_NEXT, "codec2_rand"));
        if (own != nullptr) return own();
        // a codec2 linked in statically has no definition after ours: the
        // process then keeps one generator of the same kind
        static unsigned long single = 1;
        state = &single;
    }
    *state = *state * 1103515245ul + 12345ul;
    return static_cast<int>((*state / 65536) % 32768);
}
