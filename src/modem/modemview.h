// A view of the leading fields of codec2's modem object. Debian ships no
// header for it, so the view checks itself against the public getters before
// the station relies on it.
#pragma once

#include <codec2/comp.h>
#include <codec2/freedv_api.h>
#include <codec2/modem_stats.h>

#include <cstdint>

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

inline FreedvModemView *modemView(struct freedv *f) { return reinterpret_cast<FreedvModemView *>(f); }

// Returns nullptr when every field with a public getter matches, otherwise
// the name of the first field that differs.
const char *checkModemView(struct freedv *f);

// The exported OFDM frame modulator, which no installed header declares.
extern "C" void freedv_comptx_ofdm(struct freedv *f, COMP mod_out[]);
// The 1600 and 700C frame modulators, exported and undeclared alike: each
// modulates the frame in tx_payload_bits (one byte per bit) into the modem's
// nominal number of samples.
extern "C" void freedv_comptx_fdmdv_1600(struct freedv *f, COMP mod_out[]);
extern "C" void freedv_comptx_700c(struct freedv *f, COMP mod_out[]);
