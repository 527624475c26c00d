// State steps, the end of an over with its answer, the tick's transmission
// start, and the changes of the over's state the loop asks for.
#include "over/statemachine.h"

#include <cstdio>
#include <ctime>

#include "base/globals.h"
#include "base/log.h"
#include "over/overowner.h"
#include "outputs/overend.h"
#include "station.h"
#include "modem/frame.h"
#include "modem/overfigures.h"
#include "over/capture.h"
#include "over/recordings.h"
#include "modem/reliabletext.h"
#include "over/spokenreport.h"
#include "modem/textchannel.h"
#include "over/transmit.h"

// Another parrot that heard this station's transmission answers it once
// its closing wait of 2 s is over: its over begins within this many seconds
// after the transmission ended. A caller who starts as soon is answered
// for the trigger word in their text, not for their callsign alone.
static constexpr float answerAfterOursSeconds = 5.0f;

static void signalSeen(Station &st) {
    takeOver(st);
    // Any modem's callsign may trigger once the over is handed to it.
    for (Modem &m : st.modems.all)
        setAnswerRules(m.rules, st.cfg.callsign, st.over.sinceTransmission >= answerAfterOursSeconds);
    st.over.next_state = SRX_MAYBE_SYNC;
    st.over.overStarted = time(nullptr);
    st.over.overPasses = 0;
    st.over.syncTimer = 0.0f;
    st.capture.tnout = 0;
    if (st.modems.owner != nullptr) clearText(st.modems.owner->text);
}

static void backToIdle(Station &st) {
    st.over.next_state = SRX_IDLE;
    triggered = 0;
    st.over.haveRecording = 0;
    releaseOver(st);
    // What was captured of an over nobody asked to hear goes.
    if (capturesWholeOvers(st.cfg)) emptyCapture(st.capture);
}

static void startRecordingIfDue(Station &st) {
    const bool withoutText = st.modems.owner->mode == FREEDV_MODE_700C;
    if (!(triggered || recordAny || withoutText) || st.over.haveRecording) return;
    startRecording(st);
    // The replay of a trigger word's over starts with the recording; where
    // whole overs are captured the over's end decides what to keep.
    if (!capturesWholeOvers(st.cfg)) emptyCapture(st.capture);
    st.capture.replayFrom = st.modems.owner->capturedFrames;
    st.over.haveRecording = 1;
    // 700C has no text channel, so every over is recorded.
    if (st.modems.owner->mode != FREEDV_MODE_700C) recordAny = 0;
}

static void answerOver(Station &st) {
    snprintf(st.over.tmpStr, sizeof st.over.tmpStr, "SNR: %3.1f BER: %4.3f de %s\r", snr_sample, st.over.ber,
             st.cfg.callsign);
    // The caller is answered in the mode it called in.
    st.modems.txModem = st.modems.textModem = st.modems.owner;
    TextChannel &text = st.modems.txModem->text;
    setText(text, st.over.tmpStr);
    leadIn(text);
    logLine(logInfo, "TX txtMsg: %s\n", text.msg);
    // A caller that sent its callsign as reliable text shows only reliable
    // text: it is answered with the station's callsign the same way.
    if (text.callsign[0] != '\0' && beginReliableTx(*st.modems.txModem, st.cfg.callsign))
        logLine(logInfo, "TX reliable text: %s\n", st.cfg.callsign);
    if (st.cfg.spokenReport) {
        char spoken[160];
        spokenReportText(snr_sample, st.over.ber, st.cfg.callsign, spoken, sizeof spoken);
        startSpokenReport(spoken);
        logLine(logDebug, "TX spoken report: %s\n", spoken);
    }
    openBeaconFile(st.transmit, st.cfg, *st.modems.txModem);
    // A beacon that cannot be played ends the answer in one pass, as it
    // always has: nothing is held for the report then.
    st.transmit.holdForReport = st.transmit.sfPlayFile != nullptr;
    if (!st.transmit.holdForReport) dropSpokenReport();
    st.over.keyWanted = true;
    st.over.next_state = STX;
}

static void endOver(Station &st) {
    closeRecordings(st.recordings, st.cfg, st.outputs, endOfOverReport);
    // Another station's answer is never answered, whatever asked for it:
    // two parrots in range of each other would answer each other until
    // the text was lost.
    const bool anotherAnswer = triggered != 0 && st.modems.owner->text.reportHeard;
    if (anotherAnswer) logLine(logInfo, "Not answered: the over carried another station's signal report\n");
    const bool answer = triggered != 0 && !anotherAnswer;
    if (answer) {
        st.over.ber = overBer(*st.modems.owner);
        settleReportSnr(*st.modems.owner);
        // A caller answered for its reliable-text callsign could not place
        // a trigger word: its whole over goes back.
        const bool whole = st.cfg.replayWhole || (callsignTriggers && st.modems.owner->text.callsign[0] != '\0');
        keepSignalInCapture(st.capture, *st.modems.owner, whole);
    }
    recordOverEnd(st, answer);
    // The over's figures are spent; the next over's begin with its lock-on
    // even when the modem decodes it from the very first frame after. (A
    // signal lost while still being confirmed keeps them: the lock-on goes on.)
    restartOverFigures(*st.modems.owner);
    if (answer)
        answerOver(st);
    else
        backToIdle(st);
}

// A confirmed over whose modem decodes noise while another hears a signal
// ends at once, and the other's over follows.
static bool overEndsForAnother(Station &st) {
    if (!overGoesElsewhere(st)) return false;
    logLine(logDebug, "  %s decodes noise while another mode hears a signal: over ends\n",
                         modeName(st.modems.owner->mode));
    endOver(st);
    return true;
}

// After the over's signal was lost, the caller is back when the modem holds
// sync for more than a pass and, where its frames carry known bits, has
// decoded the last two as signal since the loss. The modem's chance locks on
// noise (1600 makes them often, a few frames long) are not the caller: the
// wait for the over's end goes on through them.
static bool callerBack(const OverState &over, const Modem &m) {
    if (over.resyncPasses < 2) return false;
    if (m.mode == FREEDV_MODE_700C) return true;
    return m.signalRun >= 2 && m.sinceSignal < over.syncTimer;
}

// How long no frame has come out as signal before --quickanswer ends the
// over: 700D's fades seldom last so long, and the answer starts within
// 1.5 s of the caller's last frame.
static constexpr float signalGoneSeconds = 1.0f;

// With --quickanswer the over ends when its signal is gone: for a second the
// modem decoded no run of frames as signal, whether or not it still holds
// its sync (700D holds it on noise for a second, 1600 for several). 700C's
// frames carry no known bits to tell by.
static bool signalGone(const StationConfig &cfg, const Modem &m) {
    return cfg.quickAnswer && m.mode != FREEDV_MODE_700C && m.sinceSignalRun >= signalGoneSeconds;
}

void stepStateMachine(Station &st) {
    st.over.next_state = st.over.state;
    if (st.over.state != STX) st.over.sinceTransmission += passDuration(st.modems);
    switch (st.over.state) {
    case SRX_IDLE:
        if (st.over.sync > 0) signalSeen(st);
        break;
    case SRX_MAYBE_SYNC:
        st.over.overPasses++;
        if (st.over.sync > 0 && !overGoesElsewhere(st)) {
            st.over.syncTimer += passDuration(st.modems);
            if (st.over.syncTimer >= 2.0f) st.over.next_state = SRX_SYNC;
        } else if (handOver(st)) {
            if (st.over.syncTimer >= 2.0f) st.over.next_state = SRX_SYNC;
        } else {
            backToIdle(st);
        }
        break;
    case SRX_SYNC:
        if (overEndsForAnother(st)) break;
        if (signalGone(st.cfg, *st.modems.owner)) {
            endOver(st);
            break;
        }
        st.over.overPasses++;
        st.over.syncTimer += passDuration(st.modems);
        if (st.over.sync == 0) {
            st.over.syncTimer = 0.0f;
            st.over.resyncPasses = 0;
            st.over.next_state = SRX_MAYBE_UNSYNC;
        }
        startRecordingIfDue(st);
        break;
    case SRX_MAYBE_UNSYNC:
        if (overEndsForAnother(st)) break;
        if (signalGone(st.cfg, *st.modems.owner)) {
            endOver(st);
            break;
        }
        st.over.overPasses++;
        st.over.resyncPasses = st.over.sync != 0 ? st.over.resyncPasses + 1 : 0;
        if (callerBack(st.over, *st.modems.owner)) {
            st.over.next_state = SRX_SYNC;
        } else {
            st.over.syncTimer += passDuration(st.modems);
            if (st.over.syncTimer >= 2.0f) endOver(st);
        }
        break;
    case STX:
        if (st.transmit.sfPlayFile == nullptr && !networkAudioWanted(st.transmit, *st.modems.txModem) &&
            !reportStillDue(st.transmit, *st.modems.txModem)) {
            st.transmit.holdForReport = false;
            endReliableTx(*st.modems.txModem);
            st.over.keyWanted = false;
            backToIdle(st);
            st.transmit.txTime = 0.0f;
            st.over.sinceTransmission = 0.0f;
        }
        break;
    }
}

static bool recordingsOpen(const RecordingState &rec) {
    return rec.sfRecFileFromRadio != nullptr || rec.sfRecFileDecAudio != nullptr || rec.frxData != nullptr;
}

// The ident's callsign in speech first (--spokenident), for a listener on
// SSB; the beacon file follows it, and with no beacon file the speech alone
// is the ident.
static void speakIdent(TransmitPath &path, const StationConfig &cfg) {
    char spoken[160];
    spokenIdentText(cfg.callsign, spoken, sizeof spoken);
    startSpokenReport(spoken);
    path.holdForReport = true;
    logLine(logDebug, "TX spoken ident: %s\n", spoken);
}

static void startTimedTransmission(Station &st, bool ident) {
    // An over still in its closing wait ends here without a report of its
    // own; its files must not be left for the next recording to overwrite.
    if (recordingsOpen(st.recordings)) closeRecordings(st.recordings, st.cfg, st.outputs, noReport);
    st.over.beaconTimer = 0;
    // Captured whole overs' frames: those of an over nobody asked to hear
    // must not go out with the ident.
    if (capturesWholeOvers(st.cfg) && !triggered) emptyCapture(st.capture);
    // Idents and network audio go out in the -m mode; frames another mode
    // captured cannot.
    st.modems.txModem = st.modems.textModem = &st.modems.all[0];
    if (st.modems.owner != nullptr && st.modems.owner != st.modems.txModem) emptyCapture(st.capture);
    triggered = 1;
    char identText[80];
    snprintf(identText, sizeof identText, "700E Test by %s\r", st.cfg.callsign);
    setText(st.modems.txModem->text, identText);
    if (st.modems.txModem->mode == FREEDV_MODE_1600) leadWithTerminator(st.modems.txModem->text);
    if (st.transmit.sfPlayFile == nullptr) openBeaconFile(st.transmit, st.cfg, *st.modems.txModem);
    st.over.identUnderway = ident;
    if (ident && st.cfg.spokenIdent) speakIdent(st.transmit, st.cfg);
    st.over.keyWanted = true;
    st.over.next_state = STX;
}

void checkTransmitStart(Station &st) {
    if (st.over.sync != 0) return;
    bool start = networkAudioWanted(st.transmit, *st.modems.txModem);
    bool ident = false;
    if (!start) {
        // --identseconds times the ident by itself, pass by pass.
        ident = st.over.beaconTimer > st.cfg.beaconInt && st.cfg.ident_en && st.cfg.identSeconds == 0;
        start = ident;
        st.over.beaconTimer++;
    }
    // A transmission under way (network audio, an answer) goes on as it is:
    // starting again would restart the ident text every tick. Nor does an
    // answer keyed in this very pass give way: its report would be lost.
    if (!start || st.over.state == STX || st.over.next_state == STX) return;
    startTimedTransmission(st, ident);
}

void checkIdentSeconds(Station &st) {
    if (st.cfg.identSeconds == 0 || !st.cfg.ident_en || st.over.sync != 0) return;
    if (st.over.framesSinceTx < static_cast<long long>(st.cfg.identSeconds) * st.cfg.fssc) return;
    if (st.over.state == STX || st.over.next_state == STX) return;
    startTimedTransmission(st, true);
}

void startInState(OverState &over, int state) { over.state = state; }

void prepareStateMachine(OverState &over) {
    over.syncTimer = 0.0f;
    over.haveRecording = 0;
}

bool startTestTransmission(OverState &over, TransmitPath &path, const StationConfig &cfg, const Modem &txModem) {
    openBeaconFile(path, cfg, txModem);
    if (path.sfPlayFile == nullptr) {
        over.state = over.next_state = SRX_IDLE;
        return false;
    }
    over.keyWanted = true;
    return true;
}

void countFramesHeard(OverState &over, int frames) { over.framesSinceTx += frames; }

void transmitterReleased(OverState &over, const StationConfig &cfg) {
    over.framesSinceTx = 0;
    if (over.identUnderway) logLine(logInfo, "Ident sent: %s\n", cfg.callsign);
    over.identUnderway = false;
}

void advanceState(OverState &over) { over.state = over.next_state; }
