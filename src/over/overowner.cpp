// Ownership of the over among the listening modems.
#include "over/overowner.h"

#include <cstdio>
#include <ctime>

#include "base/globals.h"
#include "base/log.h"
#include "station.h"
#include "over/capture.h"
#include "modem/textchannel.h"

static bool listeningAlone(const Station &st) { return st.modems.all.size() < 2; }

void startOvers(ModemSet &set) {
    Modem &first = set.all[0];
    set.owner = set.all.size() == 1 ? &first : nullptr;
    first.ownsOver = set.owner != nullptr;
    set.candidate = nullptr;
    set.txModem = &first;
}

void endOvers(ModemSet &set) { set.owner = set.candidate = set.txModem = set.textModem = nullptr; }

void trackLockOn(Station &st) {
    for (Modem &m : st.modems.all) {
        if (m.ownsOver) continue;
        if (m.sync == 0) {
            m.locked = false;
        } else if (!m.locked) {
            m.locked = true;
            m.syncSeconds = 0.0f;
            m.syncPasses = 0;
            m.lockedAt = time(nullptr);
            clearText(m.text);
        } else {
            m.syncPasses++;
            m.syncSeconds += passDuration(st.modems);
        }
    }
}

// A modem locked on a signal of its own mode decodes its frames' known bits;
// one that claims sync on noise or on another mode's signal gets about half
// of them wrong, or (700E held by its sync metric alone) decodes no frame to
// count them in. 700C's frames carry no known bits to tell by.
static bool hearsSignal(const Modem &m) {
    if (!(m.locked || m.ownsOver) || m.sync == 0) return false;
    return m.mode == FREEDV_MODE_700C || m.signalRun >= 2;
}

// No frame decoded as signal for two 700D frames and more.
static constexpr float signalLostSeconds = 0.4f;

static bool lostSignal(const Modem &m) { return m.mode != FREEDV_MODE_700C && m.sinceSignal >= signalLostSeconds; }

// The modem other than `except` that has held its lock longest, one that
// hears a signal before any that does not; the first in the list among equals.
static Modem *longestLocked(Station &st, const Modem *except) {
    Modem *best = nullptr;
    for (Modem &m : st.modems.all) {
        if (&m == except || !m.locked || m.sync == 0) continue;
        if (best == nullptr || hearsSignal(m) > hearsSignal(*best) ||
            (hearsSignal(m) == hearsSignal(*best) && m.syncPasses > best->syncPasses))
            best = &m;
    }
    return best;
}

bool overGoesElsewhere(Station &st) {
    if (listeningAlone(st) || st.modems.owner == nullptr || !lostSignal(*st.modems.owner)) return false;
    for (const Modem &m : st.modems.all)
        if (&m != st.modems.owner && hearsSignal(m)) return true;
    return false;
}

void settleOverSync(Station &st) {
    if (st.modems.owner != nullptr) {
        st.over.sync = st.modems.owner->sync;
        return;
    }
    st.modems.candidate = longestLocked(st, nullptr);
    st.over.sync = st.modems.candidate != nullptr ? st.modems.candidate->sync : 0;
}

static void setOwner(Station &st, Modem *m) {
    if (st.modems.owner != nullptr) {
        st.modems.owner->ownsOver = false;
        // Still in sync, it locks on afresh at the next pass.
        st.modems.owner->locked = false;
    }
    st.modems.owner = m;
    if (m == nullptr) return;
    m->ownsOver = true;
    st.modems.textModem = m;
}

void takeOver(Station &st) {
    if (st.modems.owner != nullptr || st.modems.candidate == nullptr) return;
    setOwner(st, st.modems.candidate);
    st.modems.candidate = nullptr;
}

bool handOver(Station &st) {
    if (listeningAlone(st)) return false;
    Modem *next = longestLocked(st, st.modems.owner);
    if (next == nullptr) return false;
    setOwner(st, next);
    st.over.overStarted = next->lockedAt;
    st.over.overPasses = next->syncPasses;
    st.over.syncTimer = next->syncSeconds;
    st.over.sync = next->sync;
    if (next->text.triggerHeard) {
        triggered = 1;
        if (next->snrFrames > 0) {
            snr_sample = static_cast<float>(next->snrSum / next->snrFrames);
            next->snrSampled = true;
        }
    }
    // Frames captured so far are another mode's and cannot be replayed in this one.
    emptyCapture(st.capture);
    logLine(logDebug, "  over handed to %s\n", modeName(next->mode));
    return true;
}

void releaseOver(Station &st) {
    if (listeningAlone(st)) return;
    setOwner(st, nullptr);
    st.modems.candidate = nullptr;
}
