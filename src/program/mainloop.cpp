// Loop preparation, passes and ticks. All timers count audio time: each pass
// adds the block duration dT; nothing here reads a clock.
#include "program/mainloop.h"

#include <unistd.h>

#include <cstdio>

#include "base/globals.h"
#include "base/log.h"
#include "base/loopevents.h"
#include "station.h"
#include "over/statemachine.h"
#include "keying/keying.h"
#include "keying/linewatch.h"
#include "keying/serial.h"
#include "over/receive.h"
#include "over/recordings.h"
#include "modem/textchannel.h"
#include "over/transmit.h"
#include "card/probechatter.h"
#include "card/soundcard.h"
#include "outputs/spots.h"
#include "outputs/status.h"

// The pass keys and unkeys the transmitter here alone, once the over's
// stages have decided, and tells FreeDV Reporter; the ways out release it
// on their own (releaseKeying, unkeyForExit), at once. A transmission that
// has ended stays keyed, while the station listens again, until the card
// has played what it still held.
static void keyAsWanted(Station &st) {
    if (st.keying.keyed == st.over.keyWanted) return;
    if (!st.over.keyWanted && !outputPlayed(st.card, st.cfg, passDuration(st.modems))) return;
    if (st.over.keyWanted)
        keyTransmitter(st.keying, st.cfg);
    else
        unkeyTransmitter(st.keying, st.cfg);
    spotTransmitting(st, st.keying.keyed);
    if (st.keying.keyed) return;
    transmitterReleased(st.over, st.cfg);
}

void takeThreadEvents() {
    static LoopEvent events[loopEventCapacity];
    unsigned long lost = 0;
    const size_t count = takeLoopEvents(events, lost);
    if (lost > 0) logLine(logError, "Main loop: %lu event(s) from other threads lost (queue full)\n", lost);
    for (size_t i = 0; i < count; i++) {
        const LoopEvent &e = events[i];
        switch (e.kind) {
        case LoopEventKind::triggerCommand:
            triggered = 1;
            break;
        case LoopEventKind::recordAnyCommand:
            recordAny = 1;
            break;
        case LoopEventKind::netAudio:
            txFromNet = e.value != 0 ? 1 : 0;
            netAudioHeardMs = e.atMs;
            break;
        case LoopEventKind::frequency:
            stationTuned(e.value, e.text);
            break;
        }
    }
}

void prepareMainLoop(Station &st) {
    // What came during start-up: the rig's frequency and a "recordany" hold,
    // a trigger and network audio from then do not (cleared below).
    takeThreadEvents();
    // Started with -t, the station transmits its test text.
    if (st.over.state == STX) setText(st.modems.txModem->text, "tx Test");
    triggered = 0;
    txFromNet = 0;
    st.logTimer = 0.0f;
    prepareStateMachine(st.over);

    setMeansToReceive(st.cfg);
    logLine(logInfo, "Entering State == STX test %d\n", st.over.state);
    prepareTransmitPath(st.transmit, st.modems.all);
    if (st.over.state == STX && startTestTransmission(st.over, st.transmit, st.cfg, *st.modems.txModem)) keyAsWanted(st);
    prepareReceivePath(st);
    logLine(logInfo, " Entering Main loop\n");
}

// A stage that loses the card or a keying line notes it and returns; the
// pass goes no further, and the loop ends the program after it.
static bool meansLost(const Station &st) { return !st.lostMeans.empty(); }

// The card or a keying line is gone: the transmitter is released first,
// then the over's files are closed, the stream aborted, and the process
// ends with status 1 for the service manager to start it again.
static void endIfMeansLost(Station &st) {
    if (!meansLost(st)) return;
    releaseKeying(st.cfg);
    sayRepeatedLibraryMessages();
    logLine(logError, "%s\n", st.lostMeans.c_str());
    closeRecordings(st.recordings, st.cfg, st.outputs, noReport);
    abortSoundCard(st.card);
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

// False when a keying line is gone: nothing more may key or report then.
static bool tick(Station &st) {
    st.logTimer = 0.0f;
    checkKeyingLines(st);
    if (meansLost(st)) return false;
    updateStatusOutputs(st);
    checkTransmitStart(st);
    return true;
}

void runPass(Station &st) {
    // The one point where what the other threads said reaches the pass:
    // nothing of it changes while the pass tests and clears its flags.
    takeThreadEvents();
    // A pass transmitted in another mode than the -m one lasts that mode's block.
    const float passSeconds = st.over.state == STX ? st.modems.txModem->dT : passDuration(st.modems);
    if (st.over.state != STX) {
        // No block, no audio time: the timers wait for the card.
        const bool heard = readCardBlock(st.card, st.cfg, cardBlock(st.modems.all.front()), st.lostMeans);
        if (!heard || meansLost(st)) return;
        for (Modem &m : st.modems.all) codec2_fifo_write(m.fifo, st.card.rxfsm.data(), st.card.n8m_out);
        countFramesHeard(st.over, st.modems.all.front().n48);
        receiveBlock(st);
        spotCallsignHeard(st);
    } else {
        transmitBlock(st);
        const Modem &tx = *st.modems.txModem;
        writeCardBlock(st.card, st.cfg, st.transmit.mod_out.data(), CardBlock{tx.n48, tx.n8m, st.modems.all.front().fsm, tx.dT},
                       st.lostMeans);
        if (meansLost(st)) return;
    }
    stepStateMachine(st);
    st.logTimer += passSeconds;
    if (st.logTimer >= 1.0f && !tick(st)) return;
    checkIdentSeconds(st);
    keyAsWanted(st);
    advanceState(st.over);
}

void runMainLoop(Station &st) {
    while (keepRunning) {
        runPass(st);
        endIfMeansLost(st);
    }
}
