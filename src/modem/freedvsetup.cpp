// FreeDV modem set-up per mode.
#include "modem/freedvsetup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/fatal.h"
#include "base/globals.h"
#include "base/log.h"
#include "base/settings.h"
#include "modem/codec2edge.h"
#include "modem/reliabletext.h"
#include "modem/textchannel.h"

const char *modeName(int mode) {
    switch (mode) {
    case FREEDV_MODE_1600: return "1600";
    case FREEDV_MODE_700C: return "700C";
    case FREEDV_MODE_700D: return "700D";
    case FREEDV_MODE_700E: return "700E";
    default: return "?";
    }
}

int modeNumber(const char *name) {
    if (strcmp(name, "1600") == 0) return FREEDV_MODE_1600;
    if (strcmp(name, "700C") == 0) return FREEDV_MODE_700C;
    if (strcmp(name, "700D") == 0) return FREEDV_MODE_700D;
    if (strcmp(name, "700E") == 0) return FREEDV_MODE_700E;
    return -1;
}

static void openOneModem(const StationConfig &cfg, Modem &m, int mode) {
    m.mode = mode;
    struct freedv *f2;
    if (mode == FREEDV_MODE_700D || mode == FREEDV_MODE_700E) {
        m.adv = {};
        f2 = freedv_open_advanced(mode, &m.adv);
        if (f2 != nullptr) {
            freedv_set_sync(f2, FREEDV_SYNC_AUTO);
            freedv_set_eq(f2, 0);
            freedv_set_clip(f2, 1);
            freedv_set_tx_bpf(f2, 1);
        }
    } else {
        f2 = freedv_open(mode);
    }
    fatalCheck(f2 != NULL);
    m.f = f2;

    if (mode == FREEDV_MODE_700D) freedv_set_phase_est_bandwidth_mode(f2, 0);
    struct CODEC2 *c2 = freedv_get_codec2(f2);
    fatalCheck(c2 != NULL);

    freedv_set_squelch_en(f2, 1);
    freedv_set_snr_squelch_thresh(f2, cfg.sq_level);
    if (mode == FREEDV_MODE_700E) freedv_set_clip(f2, 1);

    // Replay and capture read and write the modem's own payload buffers.
    const bool viewFits = modemViewFits(f2);
    fatalCheck(viewFits);

    m.fsm = freedv_get_modem_sample_rate(f2);
    m.n8m = freedv_get_n_nom_modem_samples(f2);
    m.n48 = static_cast<int>(static_cast<long long>(m.n8m) * cfg.fssc / m.fsm);
    m.dT = static_cast<float>(m.n48) / static_cast<float>(cfg.fssc);
    modem_stats_open(&m.stats);
    m.overFrames.reserve(overFrameCapacity);

    setTextCallbacks(f2, callbackNextRxChar, callbackNextTxChar, &m);
    // 700C carries no text.
    if (mode != FREEDV_MODE_700C && !linkReliableText(m))
        logLine(logWarning, "Reliable text unavailable in %s: callsigns sent as reliable text are not decoded\n",
                modeName(mode));
}

void openModem(ModemSet &set, const StationConfig &cfg) {
    // The owner, candidate and transmit pointers point into the list: it
    // is made once, never grown.
    std::vector<Modem> &all = set.all;
    all.clear();
    all.reserve(1 + cfg.listenCount);
    all.emplace_back();
    openOneModem(cfg, all.back(), cfg.freedv_mode);
    for (int i = 0; i < cfg.listenCount; i++) {
        if (cfg.listenModes[i] == cfg.freedv_mode) continue;
        all.emplace_back();
        openOneModem(cfg, all.back(), cfg.listenModes[i]);
    }
    // Side by side on threads of their own, each modem's decoded speech is
    // the same whichever thread runs first.
    for (Modem &m : all) m.ownSpeechNoise = all.size() > 1;
    const Modem &first = all[0];
    logLine(logDebug, "fsm: %d n8m: %d n48: %d port: %d\n", first.fsm, first.n8m, first.n48, kestrelUdpPort);

    // Each modem takes its own count of samples per call from the same
    // blocks: room for its largest call and a block beyond.
    for (Modem &m : all) {
        m.fifo = codec2_fifo_create(std::max(4 * first.n8m, 2 * (freedv_get_n_max_modem_samples(m.f) + first.n8m)));
        fatalCheck(m.fifo != NULL);
    }
}

void closeModem(ModemSet &set) {
    for (Modem &m : set.all) {
        codec2_fifo_destroy(m.fifo);
        m.fifo = nullptr;
        unlinkReliableText(m);
        modem_stats_close(&m.stats);
        freedv_close(m.f);
        m.f = nullptr;
    }
    set.all.clear();
}
