// The five-state machine driven pass by pass with scripted sync values.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <thread>

#include "over/statemachine.h"
#include "fixture.h"
#include "modem/overfigures.h"
#include "over/receive.h"
#include "over/recordings.h"
#include "over/transmit.h"
#include "outputs/listener.h"
#include "program/mainloop.h"

namespace {

void writeWav(const std::string &path, int rate, int frames) {
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> samples(frames);
    for (int i = 0; i < frames; i++) samples[i] = static_cast<short>(8000 * std::sin(i * 0.05));
    sf_write_short(f, samples.data(), frames);
    sf_close(f);
}

class StateMachine : public ::testing::Test {
protected:
    StationFixture fx;
    Station &st = fx.st;

    void SetUp() override {
        st.modems.all[0].dT = 0.16f;
        snprintf(st.cfg.txFileName, sizeof st.cfg.txFileName, "%s", fx.path("beacon.wav").c_str());
        writeWav(st.cfg.txFileName, 8000, 8000);
    }
    void TearDown() override {
        if (st.transmit.sfPlayFile) sf_close(st.transmit.sfPlayFile);
        closeRecordings(st.recordings, st.cfg, st.outputs, noReport);
    }

    void pass(int syncValue) {
        st.over.sync = syncValue;
        stepStateMachine(st);
        st.over.state = st.over.next_state;
    }
    void passes(int count, int syncValue) {
        for (int i = 0; i < count; i++) pass(syncValue);
    }
    // A pass in sync whose frame the modem decoded as the signal.
    void signalPass() {
        Modem &m = st.modems.all[0];
        m.signalRun++;
        m.sinceSignal = 0.0f;
        pass(1);
    }
};

TEST_F(StateMachine, TwoSecondWaitCountsPassesOfAudio) {
    struct Case {
        float dT;
        int passesToSync;
    } cases[] = {{0.16f, 13}, {0.08f, 25}, {0.04f, 51}};  // single-precision sums;
    for (const Case &c : cases) {
        st.over.state = SRX_IDLE;
        st.modems.all[0].dT = c.dT;
        pass(1);
        ASSERT_EQ(st.over.state, SRX_MAYBE_SYNC);
        passes(c.passesToSync - 1, 1);
        EXPECT_EQ(st.over.state, SRX_MAYBE_SYNC) << "dT " << c.dT;
        pass(1);
        EXPECT_EQ(st.over.state, SRX_SYNC) << "dT " << c.dT;
        closeRecordings(st.recordings, st.cfg, st.outputs, noReport);
        st.over.haveRecording = 0;
    }
}

// The frames of the modem's lock-on (700D's trial sync, before it reports
// sync) are the over's first: the over's start keeps them. Between overs the
// receive path clears them whenever the modem decodes nothing.
TEST_F(StateMachine, SignalSeenClearsTextAndKeepsTheLockOnFrames) {
    Modem &m = st.modems.all[0];
    setText(m.text, "old text");
    resetOverFigures(m);
    tallyFrame(m, 6, 10);
    tallyFrame(m, 5, 10);
    pass(1);
    EXPECT_STREQ(m.text.msg, "");
    EXPECT_EQ(m.overFrames.size(), 2u);
    EXPECT_NEAR(overBer(m), 0.55f, 1e-6);
}

TEST_F(StateMachine, ShortSignalLeavesNoRecordingAndClearsTrigger) {
    pass(1);
    passes(5, 1);
    triggered = 1;
    pass(0);
    EXPECT_EQ(st.over.state, SRX_IDLE);
    EXPECT_EQ(triggered.load(), 0);
    EXPECT_EQ(st.recordings.sfRecFileFromRadio, nullptr);
    EXPECT_TRUE(fx.datagrams().empty()) << "no over ended, so no end-of-over report";
}

// A command from the listener's own thread that lands after the pass has
// begun, before its state step, in each pass whose step clears the flag the
// command sets: the command counts from the next pass on (a trigger heard
// with no over under way applies to the next over), it is not wiped out.
TEST_F(StateMachine, CommandInThePassThatClearsItsFlagIsKept) {
    struct Case {
        const char *what;
        const char *command;
        std::atomic<int> &flag;
        std::function<void()> lead;  // up to the clearing pass
        int clearingSync;
        int after;
    } cases[] = {
        {"signal lost in the first 2 s", "trigger", triggered,
         [this] { passes(5, 1); }, 0, SRX_IDLE},
        {"over ends without an answer", "trigger", triggered,
         [this] {
             recordAny = 0;
             passes(14, 1);
             passes(13, 0);
         }, 0, SRX_IDLE},
        {"transmission ends", "trigger", triggered,
         [this] {
             st.over.state = st.over.next_state = STX;
             st.over.keyWanted = true;
         }, 0, SRX_IDLE},
        {"recording starts", "recordany", recordAny,
         [this] { passes(14, 1); }, 1, SRX_SYNC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        triggered = 0;
        recordAny = 1;
        txFromNet = 0;
        closeRecordings(st.recordings, st.cfg, st.outputs, noReport);
        if (st.transmit.sfPlayFile) sf_close(st.transmit.sfPlayFile);
        st.transmit.sfPlayFile = nullptr;
        st.transmit.holdForReport = false;
        st.over.state = st.over.next_state = SRX_IDLE;
        st.over.haveRecording = 0;
        c.lead();

        takeThreadEvents();
        std::thread listener([&c] {
            std::vector<unsigned char> datagram(2049, 0);
            memcpy(datagram.data(), c.command, strlen(c.command));
            handleDatagram(datagram.data(), static_cast<int>(strlen(c.command)));
        });
        listener.join();
        pass(c.clearingSync);
        ASSERT_EQ(st.over.state, c.after);

        takeThreadEvents();
        EXPECT_EQ(c.flag.load(), 1) << "the \"" << c.command << "\" of the clearing pass was lost";
    }
}

TEST_F(StateMachine, FirstOverIsRecordedOnceAndEndsWithReport) {
    // One pass to see the signal, 13 to confirm it, one in sync to record.
    passes(15, 1);
    ASSERT_EQ(st.over.state, SRX_SYNC);
    EXPECT_NE(st.recordings.sfRecFileFromRadio, nullptr);
    EXPECT_NE(st.recordings.sfRecFileDecAudio, nullptr);
    EXPECT_NE(st.recordings.frxData, nullptr);
    EXPECT_EQ(recordAny.load(), 0);
    const std::string first = st.recordings.recFileFromRadioName;

    // A drop shorter than 2 s keeps the over and its recording.
    passes(12, 0);
    EXPECT_EQ(st.over.state, SRX_MAYBE_UNSYNC);
    signalPass();
    signalPass();
    EXPECT_EQ(st.over.state, SRX_SYNC);
    EXPECT_EQ(std::string(st.recordings.recFileFromRadioName), first);

    // One pass to lose sync, 13 to confirm the end.
    passes(14, 0);
    EXPECT_EQ(st.over.state, SRX_IDLE);
    EXPECT_EQ(st.recordings.sfRecFileFromRadio, nullptr);
    EXPECT_EQ(st.recordings.frxData, nullptr);
    EXPECT_EQ(st.over.haveRecording, 0);
    std::vector<std::string> got = fx.datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string("AC") + std::string(14, '\0'));

    struct stat sb {};
    EXPECT_EQ(stat(first.c_str(), &sb), 0) << first;
    EXPECT_EQ(stat(st.cfg.rxDataFileName, &sb), 0) << st.cfg.rxDataFileName;

    // The next untriggered over is not recorded.
    passes(15, 1);
    EXPECT_EQ(st.over.state, SRX_SYNC);
    EXPECT_EQ(st.recordings.sfRecFileFromRadio, nullptr);
}

// The modem's chance locks on noise while the over's end is awaited: 1600
// makes them every second or so, and each one started the 2 s wait again.
TEST_F(StateMachine, ChanceSyncsInTheWaitForTheEndDoNotRestartIt) {
    const struct {
        const char *what;
        int syncPasses;
        bool signal;
    } cases[] = {
        {"one pass of sync", 1, false},
        {"one pass of sync on a frame that came out as signal", 1, true},
        {"two passes of sync on noise", 2, false},
    };
    for (const auto &c : cases) {
        StationFixture f;
        Station &s = f.st;
        s.modems.all[0].dT = 0.16f;
        auto step = [&s](int syncValue) {
            s.over.sync = syncValue;
            stepStateMachine(s);
            s.over.state = s.over.next_state;
        };
        for (int i = 0; i < 15; i++) step(1);
        ASSERT_EQ(s.over.state, SRX_SYNC) << c.what;
        // One pass loses sync; the end comes 13 passes after it, whatever
        // the chance lock in between.
        step(0);
        for (int i = 0; i < 4; i++) step(0);
        Modem &m = s.modems.all[0];
        m.signalRun = 0;
        for (int i = 0; i < c.syncPasses; i++) {
            if (c.signal) {
                m.signalRun++;
                m.sinceSignal = 0.0f;
            }
            step(1);
            EXPECT_EQ(s.over.state, SRX_MAYBE_UNSYNC) << c.what;
        }
        for (int i = 4 + c.syncPasses; i < 12; i++) step(0);
        EXPECT_EQ(s.over.state, SRX_MAYBE_UNSYNC) << c.what;
        step(0);
        EXPECT_EQ(s.over.state, SRX_IDLE) << c.what;
    }
}

TEST_F(StateMachine, In700CEveryOverIsRecorded) {
    StationFixture c(FREEDV_MODE_700C);
    Station &s = c.st;
    s.modems.all[0].dT = 0.08f;
    for (int over = 0; over < 2; over++) {
        for (int i = 0; i < 27; i++) {
            s.over.sync = 1;
            stepStateMachine(s);
            s.over.state = s.over.next_state;
        }
        EXPECT_EQ(s.over.state, SRX_SYNC);
        EXPECT_NE(s.recordings.sfRecFileFromRadio, nullptr) << "over " << over;
        EXPECT_EQ(recordAny.load(), 1);
        for (int i = 0; i < 26; i++) {
            s.over.sync = 0;
            stepStateMachine(s);
            s.over.state = s.over.next_state;
        }
        EXPECT_EQ(s.over.state, SRX_IDLE);
    }
}

TEST_F(StateMachine, TriggeredOverIsAnsweredWithSignalReport) {
    recordAny = 0;
    passes(14, 1);
    triggered = 1;
    snr_sample = 4.25f;
    // 100 frames of 10 known bits, 25 wrong, then what the modem decodes
    // from the noise after the signal: left out of the report
    for (int i = 0; i < 100; i++) tallyFrame(st.modems.all[0], i < 25 ? 1 : 0, 10);
    for (int i = 0; i < 7; i++) tallyFrame(st.modems.all[0], i == 3 ? 2 : 6, 10);
    pass(1);
    EXPECT_NE(st.recordings.sfRecFileFromRadio, nullptr) << "the trigger starts the recording";
    passes(14, 0);
    EXPECT_EQ(st.over.state, STX);
    EXPECT_STREQ(st.modems.txModem->text.msg, "SNR: 4.2 BER: 0.025 de PARROT\r");
    EXPECT_EQ(st.modems.txModem->text.cursor, 0);
    EXPECT_NE(st.transmit.sfPlayFile, nullptr);
    EXPECT_EQ(st.recordings.sfRecFileFromRadio, nullptr);

    // The transmission ends in the state step after the file is closed and
    // the report has gone out whole once, after its lead-in of four spaces
    // and a line end (and three characters of the next copy, for the receiver's delay).
    pass(0);
    EXPECT_EQ(st.over.state, STX);
    sf_close(st.transmit.sfPlayFile);
    st.transmit.sfPlayFile = nullptr;
    std::string sent;
    while (st.over.state == STX && sent.size() < 200) {
        sent += callbackNextTxChar(st.modems.txModem);
        pass(0);
    }
    EXPECT_EQ(sent, std::string("    \rSNR: 4.2 BER: 0.025 de PARROT\rSNR"));
    EXPECT_EQ(st.over.state, SRX_IDLE);
    EXPECT_EQ(triggered.load(), 0);
}

TEST_F(StateMachine, AnotherStationsAnswerIsNotAnswered) {
    recordAny = 0;
    callsignTriggers = true;
    snprintf(st.cfg.callsign, sizeof st.cfg.callsign, "%s", "VK5STN");
    struct Case {
        const char *name;
        float sinceTransmission;
        const char *text;      // received in the over's text channel
        const char *callsign;  // received as reliable text
        bool answered;
    } cases[] = {
        {"a caller's callsign", 60.0f, "", "G4ABC", true},
        {"a caller's trigger word", 60.0f, "de G4ABC M17\r", "", true},
        {"the station's own callsign", 60.0f, "", "VK5STN", false},
        {"another station's report", 60.0f, "SNR: 3.2 BER: 0.012 de G4XYZ\r", "", false},
        {"a report that carries the trigger word", 60.0f, "SNR: 3.2 BER: 0.012 de M17XYZ\r", "", false},
        {"a callsign 3 s after this station's transmission", 3.0f, "", "G4XYZ", false},
        {"a callsign 6 s after", 6.0f, "", "G4XYZ", true},
        {"the trigger word 3 s after", 3.0f, "de G4ABC M17\r", "G4ABC", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        st.over.state = SRX_IDLE;
        triggered = 0;
        st.over.sinceTransmission = c.sinceTransmission;
        pass(1);
        for (const char *p = c.text; *p; p++) callbackNextRxChar(&st.modems.all[0], *p);
        if (c.callsign[0]) callbackCallsign(&st.modems.all[0], c.callsign, static_cast<int>(strlen(c.callsign)));
        passes(14, 1);
        passes(14, 0);
        EXPECT_EQ(st.over.state == STX, c.answered);
        if (st.over.state == STX) {
            if (st.transmit.sfPlayFile) sf_close(st.transmit.sfPlayFile);
            st.transmit.sfPlayFile = nullptr;
            st.transmit.holdForReport = false;
            pass(0);
            EXPECT_EQ(st.over.state, SRX_IDLE);
            EXPECT_FLOAT_EQ(st.over.sinceTransmission, 0.0f) << "counted from the transmission's end";
        }
        closeRecordings(st.recordings, st.cfg, st.outputs, noReport);
    }
}

TEST_F(StateMachine, NetworkAudioKeepsTheTransmissionGoing) {
    st.over.state = STX;
    txFromNet = 1;
    pass(0);
    EXPECT_EQ(st.over.state, STX);
    txFromNet = 0;
    pass(0);
    EXPECT_EQ(st.over.state, SRX_IDLE);
}

class IdentTimer : public StateMachine {
protected:
    // Ticks without sync until the ident starts; -1 when it never does.
    int ticksUntilIdent(int limit) {
        for (int tick = 1; tick <= limit; tick++) {
            st.over.next_state = st.over.state;
            checkTransmitStart(st);
            if (st.over.next_state == STX) return tick;
        }
        return -1;
    }
};

TEST_F(IdentTimer, IdentStartsAfterIntervalPlusTwoTicks) {
    struct Case {
        int beaconInt;
        int ident_en;
        int expectedTick;
    } cases[] = {{5, 1, 7}, {0, 1, 2}, {3, 0, -1}};
    for (const Case &c : cases) {
        st.over.beaconTimer = 0;
        st.over.state = SRX_IDLE;
        st.cfg.beaconInt = c.beaconInt;
        st.cfg.ident_en = c.ident_en;
        EXPECT_EQ(ticksUntilIdent(20), c.expectedTick) << "beaconInt " << c.beaconInt;
        if (c.expectedTick > 0) {
            EXPECT_STREQ(st.modems.txModem->text.msg, "700E Test by PARROT\r");
            EXPECT_EQ(triggered.load(), 1);
            EXPECT_EQ(st.over.beaconTimer, 0);
            EXPECT_NE(st.transmit.sfPlayFile, nullptr);
            sf_close(st.transmit.sfPlayFile);
            st.transmit.sfPlayFile = nullptr;
        }
    }
}

TEST_F(IdentTimer, TicksWithSyncNeitherCountNorReset) {
    st.cfg.beaconInt = 2;
    st.over.beaconTimer = 2;
    st.over.sync = 3;
    EXPECT_EQ(ticksUntilIdent(10), -1);
    EXPECT_EQ(st.over.beaconTimer, 2);
    st.over.sync = 0;
    EXPECT_EQ(ticksUntilIdent(10), 2);
}

TEST_F(IdentTimer, NetworkAudioStartsAtOnceAndClosesOpenRecordings) {
    st.cfg.ident_en = 0;
    startRecording(st);
    ASSERT_NE(st.recordings.sfRecFileFromRadio, nullptr);
    txFromNet = 1;
    EXPECT_EQ(ticksUntilIdent(1), 1);
    EXPECT_EQ(st.recordings.sfRecFileFromRadio, nullptr);
    EXPECT_EQ(st.recordings.frxData, nullptr);
    EXPECT_TRUE(fx.datagrams().empty()) << "closed without a report of its own";
}

TEST_F(StateMachine, AnAnswerKeyedInThePassAnIdentFallsDueKeepsItsReport) {
    recordAny = 0;
    passes(14, 1);
    triggered = 1;
    snr_sample = 3.0f;
    pass(1);
    passes(13, 0);
    ASSERT_EQ(st.over.state, SRX_MAYBE_UNSYNC);
    // the pass that ends the over, with the ident due at its tick
    st.over.sync = 0;
    st.cfg.beaconInt = 0;
    st.over.beaconTimer = 5;
    stepStateMachine(st);
    ASSERT_EQ(st.over.next_state, STX);
    checkTransmitStart(st);
    st.over.state = st.over.next_state;
    EXPECT_STREQ(st.modems.txModem->text.msg, "SNR: 3.0 BER: 0.000 de PARROT\r") << "the ident took the answer's place";
}

}  // namespace
