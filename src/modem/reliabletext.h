// Callsigns sent as reliable text (FreeDV's "Enable Reporting"), decoded on
// the same modem as the free text and beside it.
#pragma once

#include <codec2/freedv_api.h>
#include <codec2/reliable_text.h>

#include <vector>

#include "modem/codec2edge.h"

// Free text is varicode: characters end where two zero bits follow each other.
struct VaricodeRx {
    int state = 0;
    int zeros = 0;
    int length = 0;
    unsigned short packed = 0;
};

struct ReliableText {
    reliable_text_t rt = nullptr;
    // The callbacks codec2's reliable text registers for itself: the station
    // calls its receive callbacks with every text bit and symbol it is
    // given; its transmit callback sends the string set last.
    TextCallbacks lib;
    // Whether the modem's transmission is that string (with its bits sent
    // so far).
    bool sending = false;
    long bitsSent = 0;
    // A receiver of the station's own transmission, as the caller's
    // application decodes it, and the copies it has decoded whole.
    struct freedv *monitor = nullptr;
    reliable_text_t monitorRt = nullptr;
    bool monitorDecoded = false;
    std::vector<short> monitorIn, monitorSpeech;
    int copiesHeard = 0;
    long bitsWhenHeard = 0;
    // Bits or symbols handed to the decoder since its restart, and a
    // callsign decoded.
    bool gathering = false;
    bool decoded = false;
    VaricodeRx freeText;
};

struct Modem;

// Links a reliable-text decoder to the modem, whose text callbacks become
// the station's; false when the library's callbacks could not be learnt
// (the modem then decodes free text alone, as it always has).
bool linkReliableText(Modem &m);
void unlinkReliableText(Modem &m);
// Forgets a callsign decoded and the bits gathered towards one: called while
// the modem has no sync, so that the next over's callsign is decoded afresh
// from its first bits.
void restartCallsign(Modem &m);
// The modem's text decoder hands over raw bits while reliable text is
// linked; its encoder takes its code from the same setting, so a modem
// transmits free text only between these two.
void beginFreeTextTx(Modem &m);
void endFreeTextTx(Modem &m);
// Makes the modem's next transmission carry `callsign` as reliable text in
// place of its free text (false when the modem has no reliable text); ended
// by endReliableTx.
bool beginReliableTx(Modem &m, const char *callsign);
void endReliableTx(Modem &m);
// Hands the receiver of the station's own transmission the samples that went
// out (at the modem's rate), while reliable text is being sent.
void hearOwnTransmission(Modem &m, const short *samples, int count);
// True once enough copies of the callsign have gone out that a caller's
// receiver, locking on during the first, still decodes two; or once so many
// have been sent that waiting longer would not help.
bool reliableCopiesSent(const Modem &m);

// Decodes one free-text bit; true when it closed a character, put in `out`.
bool decodeVaricodeBit(VaricodeRx &v, int bit, char &out);
