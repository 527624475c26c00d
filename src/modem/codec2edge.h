// codec2's edge: everything the station takes from codec2 beyond its
// installed headers (the modem object's leading fields, the frame
// modulators and the varicode table it exports undeclared, and the text
// callbacks its reliable text registers, the speech decoder's random
// generator), behind a few declared calls.
#pragma once

#include <codec2/comp.h>
#include <codec2/freedv_api.h>
#include <codec2/reliable_text.h>

#include <cstdint>

// Returns nullptr when every field of the station's view of the modem object
// that has a public getter matches it, otherwise the name of the first field
// that differs.
const char *checkModemView(struct freedv *f);
// The same check, said in one line with the library's FreeDV API version
// when it fails: a codec2 build laid out otherwise must stop the station at
// start-up, not replay garbage. The check, not the version number, decides.
bool modemViewFits(struct freedv *f);

// Codec frames the modem completes in one demodulator call, and the bits of
// the frame last demodulated (one byte per bit).
int codecFramesPerCall(struct freedv *f);
uint8_t *receivedFrameBits(struct freedv *f);
// Modulates `bits` (one byte per bit, a frame of the mode's) through the
// mode's own frame modulator, the one freedv_tx uses after encoding speech,
// into `out`; returns the number of samples made.
int modulateFrameBits(struct freedv *f, const uint8_t *bits, int count, COMP out[]);

// The character whose varicode is `packed` (its bits from the top down), or
// -1 for none.
int varicodeCharacter(unsigned short packed);

// The modem's text symbols, which codec2 passes on to a callback that no
// installed header declares.
__extension__ typedef _Complex float TextSymbol;
using TextSymbolCallback = void (*)(void *state, TextSymbol symbol, float amplitude);

// The text callbacks codec2's reliable text registers for itself.
struct TextCallbacks {
    freedv_callback_rx rx = nullptr;
    freedv_callback_tx tx = nullptr;
    void *state = nullptr;
    TextSymbolCallback symbolRx = nullptr;
    void *symbolState = nullptr;
};

// The station's own definition of codec2's text symbol registration, which
// no installed header declares (freedv_set_callback_txt's is codec2's).
extern "C" void freedv_set_callback_txt_sym(struct freedv *f, TextSymbolCallback rx, void *callback_state);

// Registers the modem's text callbacks (and its text symbol callback) with
// codec2; false when codec2's own registration cannot be found, which is
// said once.
bool setTextCallbacks(struct freedv *f, freedv_callback_rx rx, freedv_callback_tx tx, void *state);
bool setTextSymbolCallback(struct freedv *f, TextSymbolCallback rx, void *state);
// Links `rt` to the modem as reliable_text_use_with_freedv does and learns
// the callbacks it registers into `learnt`; false when they could not be
// learnt or codec2's own registration cannot be found.
bool useReliableText(reliable_text_t rt, struct freedv *f, on_text_rx_t decoded, void *state,
                     TextCallbacks &learnt);

// codec2's own definition of `name`, the one behind the station's; nullptr
// when there is none, said in one line with what goes `without` it.
void *codec2Own(const char *name, const char *without);

// The random numbers codec2's speech decoder draws (the phases of unvoiced
// harmonics, the postfilter's noise) come from one generator for the whole
// process. Modems decoding side by side on several threads would share it in
// whatever order the threads ran, and the decoded speech would change from
// run to run; listening in several modes, each modem draws from its own.
// From here on this thread's decoding draws from `state`, a generator of
// the library's kind (seeded 1, as the library's own starts); nullptr: from
// the library's own again.
void drawSpeechNoiseFrom(unsigned long *state);
