// Reliable text beside free text on one modem.
//
// codec2's reliable text takes the modem's text callbacks for itself and
// turns the modem's varicode decoder to raw bits, so a modem linked to it
// would hear no free text. The station learns the callbacks the library
// registers (codec2's edge), registers its own, decodes the free text from
// the raw bits with codec2's varicode table, and hands every bit and symbol
// on to the reliable-text decoder.
#include "modem/reliabletext.h"

#include <cstring>

#include "modem/codec2edge.h"
#include "modem/modem.h"
#include "modem/textchannel.h"

namespace {

constexpr int varicodeRawBits = 3;
constexpr int varicodeFreeText = 1;
constexpr int varicodeMaxBits = 12;
// codec2's reliable text sends its string in frames of 128 bits, again and
// again; a receiver behind the card and its converters decodes a few bits
// later than one fed the modem's own samples.
constexpr long reliableFrameBits = 128;
constexpr long reliableReceiverDelayBits = 16;
// Two copies decoded whole by a receiver that locked on during the first;
// past six copies' worth the receiver of the station's own signal has
// missed them for a reason waiting will not mend.
constexpr int copiesWanted = 2;
constexpr long giveUpBits = 6 * reliableFrameBits;

// After a decode the decoder starts again, as FreeDV's application
// restarts its own, so that a caller's callsign is heard every few seconds
// of a long over and not only once.
void startAgainAfterDecode(ReliableText &r) {
    if (!r.decoded) return;
    reliable_text_reset(r.rt);
    r.decoded = false;
}

void textBit(void *state, char bit) {
    Modem *m = static_cast<Modem *>(state);
    ReliableText &r = m->reliable;
    startAgainAfterDecode(r);
    r.lib.rx(r.lib.state, bit);
    r.gathering = true;
    char c = 0;
    if (decodeVaricodeBit(r.freeText, bit != 0, c)) callbackNextRxChar(m, c);
}

void textSymbol(void *state, TextSymbol symbol, float amplitude) {
    ReliableText &r = static_cast<Modem *>(state)->reliable;
    // Once it has decoded, the library's decoder ignores bits but goes on
    // storing symbols, past the end of its buffer: it is restarted first.
    startAgainAfterDecode(r);
    r.lib.symbolRx(r.lib.symbolState, symbol, amplitude);
    r.gathering = true;
}

char textTxChar(void *state) {
    Modem *m = static_cast<Modem *>(state);
    ReliableText &r = m->reliable;
    if (!r.sending) return callbackNextTxChar(state);
    r.bitsSent++;
    return r.lib.tx(r.lib.state);
}

void callsignDecoded(reliable_text_t, const char *text, int length, void *state) {
    Modem *m = static_cast<Modem *>(state);
    m->reliable.decoded = true;
    callbackCallsign(m, text, length);
}

void ownCopyHeard(reliable_text_t, const char *, int, void *state) {
    ReliableText *r = static_cast<ReliableText *>(state);
    r->monitorDecoded = true;
    if (++r->copiesHeard == copiesWanted) r->bitsWhenHeard = r->bitsSent;
}

struct freedv *openMonitor(int mode) {
    if (mode == FREEDV_MODE_700D || mode == FREEDV_MODE_700E) {
        struct freedv_advanced adv {};
        return freedv_open_advanced(mode, &adv);
    }
    return freedv_open(mode);
}

void closeMonitor(ReliableText &r) {
    if (r.monitorRt != nullptr) reliable_text_destroy(r.monitorRt);
    if (r.monitor != nullptr) freedv_close(r.monitor);
    r.monitorRt = nullptr;
    r.monitor = nullptr;
    r.monitorIn.clear();
    r.monitorDecoded = false;
    r.copiesHeard = 0;
    r.bitsWhenHeard = 0;
}

// The caller's application judges the answer by what it decodes, not by
// what the encoder was asked for: the receiver locks on some way into the
// transmission and loses the copy under way. A receiver of the station's own
// signal, started with the transmission, loses what the caller's loses.
void openMonitorFor(Modem &m) {
    ReliableText &r = m.reliable;
    closeMonitor(r);
    r.monitor = openMonitor(m.mode);
    if (r.monitor == nullptr) return;
    r.monitorRt = reliable_text_create();
    if (r.monitorRt == nullptr) {
        closeMonitor(r);
        return;
    }
    reliable_text_use_with_freedv(r.monitorRt, r.monitor, ownCopyHeard, &r);
}

}  // namespace

bool decodeVaricodeBit(VaricodeRx &v, int bit, char &out) {
    if (v.state == 0) {
        if (!bit) return false;
        v.state = 1;
    }
    if (bit) {
        v.packed = static_cast<unsigned short>(v.packed | (0x8000 >> v.length));
        v.zeros = 0;
    } else {
        v.zeros++;
    }
    v.length++;
    bool found = false;
    if (v.zeros == 2) {
        const int c = varicodeCharacter(v.packed);
        if (c >= 0) {
            out = static_cast<char>(c);
            found = true;
        }
        v = VaricodeRx();
    }
    // A bit error can run a character on past the longest code.
    if (v.length > varicodeMaxBits) v = VaricodeRx();
    return found;
}

bool linkReliableText(Modem &m) {
    ReliableText &r = m.reliable;
    r = ReliableText();
    r.rt = reliable_text_create();
    if (r.rt == nullptr) return false;
    if (!useReliableText(r.rt, m.f, callsignDecoded, &m, r.lib)) {
        unlinkReliableText(m);
        setTextCallbacks(m.f, callbackNextRxChar, callbackNextTxChar, &m);
        return false;
    }
    setTextCallbacks(m.f, textBit, textTxChar, &m);
    setTextSymbolCallback(m.f, textSymbol, &m);
    return true;
}

void unlinkReliableText(Modem &m) {
    ReliableText &r = m.reliable;
    // Unlinking gives the modem back its free-text decoder and no callbacks.
    closeMonitor(r);
    if (r.rt != nullptr) reliable_text_destroy(r.rt);
    r = ReliableText();
}

void restartCallsign(Modem &m) {
    ReliableText &r = m.reliable;
    // Called every unsynced frame: between overs there is nothing to forget.
    if (r.rt == nullptr || !(r.gathering || r.decoded)) return;
    reliable_text_reset(r.rt);
    r.gathering = r.decoded = false;
}

void beginFreeTextTx(Modem &m) {
    if (m.reliable.rt != nullptr && !m.reliable.sending) freedv_set_varicode_code_num(m.f, varicodeFreeText);
}

void endFreeTextTx(Modem &m) {
    if (m.reliable.rt != nullptr) freedv_set_varicode_code_num(m.f, varicodeRawBits);
}

bool beginReliableTx(Modem &m, const char *callsign) {
    ReliableText &r = m.reliable;
    if (r.rt == nullptr) return false;
    reliable_text_set_string(r.rt, callsign, static_cast<int>(strlen(callsign)));
    r.sending = true;
    r.bitsSent = 0;
    openMonitorFor(m);
    return true;
}

void endReliableTx(Modem &m) {
    m.reliable.sending = false;
    m.reliable.bitsSent = 0;
    closeMonitor(m.reliable);
}

void hearOwnTransmission(Modem &m, const short *samples, int count) {
    ReliableText &r = m.reliable;
    if (!r.sending || r.monitor == nullptr) return;
    r.monitorIn.insert(r.monitorIn.end(), samples, samples + count);
    r.monitorSpeech.resize(static_cast<size_t>(freedv_get_n_max_speech_samples(r.monitor)));
    size_t used = 0;
    for (int nin = freedv_nin(r.monitor); r.monitorIn.size() - used >= static_cast<size_t>(nin);
         nin = freedv_nin(r.monitor)) {
        freedv_rx(r.monitor, r.monitorSpeech.data(), &r.monitorIn[used]);
        used += static_cast<size_t>(nin);
        // Once it has decoded, codec2's decoder takes no more until restarted.
        if (r.monitorDecoded) {
            reliable_text_reset(r.monitorRt);
            r.monitorDecoded = false;
        }
    }
    r.monitorIn.erase(r.monitorIn.begin(), r.monitorIn.begin() + static_cast<long>(used));
}

bool reliableCopiesSent(const Modem &m) {
    const ReliableText &r = m.reliable;
    if (r.bitsSent >= giveUpBits) return true;
    // Without a receiver of its own the station cannot tell; it waits for
    // what a receiver locking on late would need.
    if (r.monitor == nullptr) return r.bitsSent >= (copiesWanted + 1) * reliableFrameBits;
    return r.copiesHeard >= copiesWanted && r.bitsSent >= r.bitsWhenHeard + reliableReceiverDelayBits;
}
