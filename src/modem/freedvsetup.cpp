// FreeDV modem set-up per mode.
#include "modem/freedvsetup.h"

#include <cstdio>

#include "control/fatal.h"
#include "control/globals.h"
#include "control/station.h"
#include "modem/modemview.h"
#include "modem/textchannel.h"

void openModem(Station &st) {
    const int mode = st.cfg.freedv_mode;
    struct freedv *f2;
    if (mode == FREEDV_MODE_700D || mode == FREEDV_MODE_700E) {
        st.adv = {};
        f2 = freedv_open_advanced(mode, &st.adv);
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
    fatalCheck((freedv_get_version() - 14 ) == 0);
    st.f2 = f2;

    if (mode == FREEDV_MODE_700D) {
        freedv_set_phase_est_bandwidth_mode(f2, 0);
        freedv_set_dpsk(f2, 0);
    }
    struct CODEC2 *c2 = freedv_get_codec2(f2);
    fatalCheck(c2 != NULL);

    freedv_set_squelch_en(f2, 1);
    freedv_set_snr_squelch_thresh(f2, st.cfg.sq_level);
    if (mode == FREEDV_MODE_700E) freedv_set_clip(f2, 1);

    // Replay and capture read and write the modem's own payload buffers; a
    // codec2 build laid out differently must stop here, not replay garbage.
    const char *mismatch = checkModemView(f2);
    if (mismatch != nullptr) fprintf(stderr, "modem object field differs: %s\n", mismatch);
    fatalCheck(mismatch == NULL);

    st.fsm = freedv_get_modem_sample_rate(f2);
    st.n8m = freedv_get_n_nom_modem_samples(f2);
    st.n48 = static_cast<int>(static_cast<long long>(st.n8m) * st.cfg.fssc / st.fsm);
    st.dT = static_cast<float>(st.n48) / static_cast<float>(st.cfg.fssc);
    if (verbose)
        fprintf(stderr, "fsm: %d n8m: %d n48: %d port: %d\n", st.fsm, st.n8m, st.n48, kestrelUdpPort);

    freedv_set_callback_txt(f2, callbackNextRxChar, callbackNextTxChar, nullptr);
}

void closeModem(Station &st) {
    modem_stats_close(&st.g_stats);
    freedv_close(st.f2);
    st.f2 = nullptr;
}
