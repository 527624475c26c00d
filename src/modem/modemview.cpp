// Self-check of the modem object view.
#include "modem/modemview.h"

#include <malloc.h>

#include <algorithm>

// Compares fields read straight from the modem object with what the library's getters report, then
// tests the fields that have no getter for plausibility. openOneModem stops the station when a
// field name comes back, before demodulateFrame reads payload bits through the same view.
const char *checkModemView(struct freedv *f) {
    const FreedvModemView *v = modemView(f);
    // long long holds both the integers and the codec2 pointer, so one loop compares them all.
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
    // The table follows the order of the struct, so a size change in an unchecked field such as
    // stats shows up at the next checked one.
    for (const Check &c : checks)
        if (c.viewed != c.expected) return c.name;
    if (v->n_codec_frames <= 0) return "n_codec_frames";
    // The payload buffers must be real heap blocks large enough for a whole
    // frame, read as bits or as codec frames.
    size_t needed = static_cast<size_t>(
        std::max(v->bits_per_modem_frame, v->n_codec_frames * v->bits_per_codec_frame));
    // One byte per bit is needed. malloc_usable_size is defined only for pointers from malloc, so
    // the buffers come last, after the integers ahead of them have matched.
    if (v->rx_payload_bits == nullptr || malloc_usable_size(v->rx_payload_bits) < needed)
        return "rx_payload_bits";
    if (v->tx_payload_bits == nullptr || malloc_usable_size(v->tx_payload_bits) < needed)
        return "tx_payload_bits";
    return nullptr;
}
