// Received text gathering, the trigger search and the endless transmit cycle.
#include <gtest/gtest.h>

#include <string>

#include "base/globals.h"
#include "modem/modem.h"
#include "modem/textchannel.h"

namespace {

// The modem whose over is under way.
Modem overModem;

void receive(const std::string &text, Modem *modem = &overModem) {
    for (char c : text) callbackNextRxChar(modem, c);
}

class TextChannel : public ::testing::Test {
protected:
    void SetUp() override {
        memset(txtMsg, 'x', sizeof txtMsg);  // stale contents, as after a long run
        overModem.ownsOver = true;
        overModem.triggerWordHeard = false;
        clearTxtMsg();
        triggered = 0;
        snr_est = 7.5f;
        snr_sample = 0.0f;
        strcpy(triggerString, "M17");
    }
};

TEST_F(TextChannel, CompletedMessagesEndInTwoCarriageReturns) {
    struct Case {
        const char *received;
        const char *message;
    } cases[] = {
        {"abc\r", "abc\r\r"},
        {"\r", "\r\r"},
        {"line\nfeed\r", "line\nfeed\r\r"},
    };
    for (const Case &c : cases) {
        clearTxtMsg();
        receive(c.received);
        EXPECT_STREQ(txtMsg, c.message) << c.received;
        EXPECT_EQ(ptxtMsg, txtMsg) << "cursor back at the start after " << c.received;
    }
}

TEST_F(TextChannel, LongLineWrapsAndLosesTheCharacterThatMetTheFullBuffer) {
    std::string line;
    for (int i = 1; i <= 100; i++) line += static_cast<char>('A' + i % 26);
    receive(line + "\r");
    // Characters 1-79 fill the buffer, the 80th is lost, 81-100 start over.
    EXPECT_EQ(std::string(txtMsg), line.substr(80) + "\r\r");
}

TEST_F(TextChannel, CarriageReturnAfter78CharactersKeepsTheTerminatorInside) {
    receive(std::string(78, 'q') + "\r");
    EXPECT_EQ(std::string(txtMsg), std::string(78, 'q') + "\r");
    EXPECT_EQ(strlen(txtMsg), 79u);
}

TEST_F(TextChannel, TriggerWordIsSearchedCaseSensitivelyAnywhere) {
    struct Case {
        const char *trigger;
        const char *received;
        int triggers;
    } cases[] = {
        {"M17", "de VK5 M17 test\r", 1},
        {"M17", "XM17X\r", 1},
        {"M17", "m17 lower\r", 0},
        {"M17", "M17 but no end", 0},
        {"", "anything\r", 1},
    };
    for (const Case &c : cases) {
        clearTxtMsg();
        triggered = 0;
        overModem.triggerWordHeard = false;
        strcpy(triggerString, c.trigger);
        receive(c.received);
        EXPECT_EQ(triggered.load(), c.triggers) << c.received;
        // the receive path takes the SNR sample once it knows the frame
        EXPECT_EQ(overModem.triggerWordHeard, c.triggers != 0) << c.received;
    }
}

TEST_F(TextChannel, AnotherModemsTextWaitsApartUntilTheOverIsHandedToIt) {
    Modem other;
    receive("de VK5 ");
    receive("garbage\r", &other);
    receive("M17 de G4", &other);
    EXPECT_EQ(std::string(txtMsg, ptxtMsg), "de VK5 ") << "the over's text is not mixed with another modem's";
    EXPECT_EQ(triggered.load(), 0);
    EXPECT_FALSE(other.text.triggerHeard);
    receive("X\r", &other);
    EXPECT_EQ(triggered.load(), 0) << "a modem without the over triggers nothing";
    EXPECT_TRUE(other.text.triggerHeard);
    EXPECT_STREQ(other.text.last, "M17 de G4X");

    receive("partial", &other);
    adoptRxText(other.text);
    EXPECT_STREQ(txtMsg, "partial");
    EXPECT_STREQ(lastRxMessage, "M17 de G4X");
    // the handed over message goes on where it stood
    other.ownsOver = true;
    receive(" M17\r", &other);
    EXPECT_STREQ(txtMsg, "partial M17\r\r");
    EXPECT_EQ(triggered.load(), 1);
}

TEST_F(TextChannel, TriggerIsFoundWhereverItStandsInAMessageOfAnyLength) {
    const std::string longText(150, 'x');
    struct Case {
        const char *name;
        std::string received;
        int triggers;
    } cases[] = {
        {"at the start of 154 characters", "M17 " + longText + "\r", 1},
        {"split by the buffer's wrap", std::string(77, '.') + "M17" + "\r", 1},
        {"at the end of 300 characters", std::string(300, '.') + "M17\r", 1},
        {"in the middle of 500 characters", std::string(250, '.') + "M17" + std::string(250, '.') + "\r", 1},
        {"in the message before, not this one", "M17\r" + longText + "\r", 1},
        {"cut by a line end", "M1\r7 " + longText + "\r", 0},
        {"not there in 300 characters", std::string(300, 'M') + "1\r", 0},
    };
    for (const Case &c : cases) {
        for (bool handedOver : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (handedOver ? ", heard by another modem first" : ""));
            clearTxtMsg();
            triggered = 0;
            if (handedOver) {
                // Another modem hears the message and the over is then handed to it.
                Modem other;
                receive(c.received, &other);
                EXPECT_EQ(other.text.triggerHeard, c.triggers != 0);
            } else {
                receive(c.received);
                EXPECT_EQ(triggered.load(), c.triggers);
            }
        }
    }
    // The buffer, and so the over's text, still holds what it always has:
    // the message's last characters after the wrap.
    clearTxtMsg();
    receive("M17 " + longText + "\r");
    EXPECT_EQ(std::string(txtMsg), longText.substr(76) + "\r\r");
    EXPECT_EQ(std::string(overText()), longText.substr(76));
}

TEST_F(TextChannel, TheScanGoesOnWhenTheOverIsHandedToAnotherModem) {
    Modem other;
    receive("M17" + std::string(100, '.'), &other);
    adoptRxText(other.text);
    receive(" and the rest\r");
    EXPECT_EQ(triggered.load(), 1);
}

TEST_F(TextChannel, TransmitCycleRepeatsTheMessage) {
    const std::string reply = "SNR: 3.2 BER: 0.012 de PARROT\r";
    setTxtMsg(reply.c_str());
    std::string sent;
    for (size_t i = 0; i < 2 * reply.size() + 3; i++) sent += callbackNextTxChar(nullptr);
    EXPECT_EQ(sent, reply + reply + reply.substr(0, 3));
}

TEST_F(TextChannel, TransmitCursorPastTheBufferStartsAgain) {
    setTxtMsg(std::string(79, 'z').c_str());
    ptxtMsg = txtMsg + txtMsgSize;
    EXPECT_EQ(callbackNextTxChar(nullptr), 'z');
    EXPECT_EQ(ptxtMsg, txtMsg + 1);
}

TEST_F(TextChannel, OversTextIsItsLastWholeCopyNotTheFragmentTheEndCut) {
    struct Case {
        const char *received;
        const char *shown;
    } cases[] = {
        {"ening\rjust listening\rjust list", "just listening"},
        // a copy heard twice in a row outweighs what noise decodes after it
        {"M17\r<b>x</b>\"'& M17\r<b>x</b>\"'& M17\rn\r", "<b>x</b>\"'& M17"},
        {"a\rb\rc\r", "c"},
        {"tail\r", "tail"},
        {"just listeni", "just listeni"},
    };
    for (const Case &c : cases) {
        clearTxtMsg();
        receive(c.received);
        EXPECT_STREQ(overText(), c.shown) << c.received;
    }
}

TEST_F(TextChannel, AnOversTextIsNeverTheAnswerSentBeforeIt) {
    setTxtMsg("SNR: 12.3 BER: 0.000 de VK5ABC\r");
    for (int i = 0; i < 40; i++) callbackNextTxChar(nullptr);
    clearTxtMsg();
    receive("qq qq ");
    EXPECT_STREQ(txtMsg, "qq qq ");
    EXPECT_STREQ(overText(), "qq qq ");
    char call[callsignSize] = "x";
    callerCallsign("VK5ABC", call, sizeof call);
    EXPECT_STREQ(call, "") << "the station's own callsign is no caller";
}

TEST_F(TextChannel, CallerIsNeverTheStationsOwnCallsign) {
    struct Case {
        const char *reliable;
        const char *received;
        const char *caller;
    } cases[] = {
        {"", "de vk5abc de G4ABC M17\r", "G4ABC"},
        {"VK5ABC", "de VK5ABC\r", ""},
        {"VK5ABC", "G4ABC M17\r", "G4ABC"},
        {"W1AW", "de VK5ABC\r", "W1AW"},
    };
    for (const Case &c : cases) {
        clearTxtMsg();
        receive(c.received);
        snprintf(rxCallsign, sizeof rxCallsign, "%s", c.reliable);
        char call[callsignSize] = "x";
        callerCallsign("VK5ABC", call, sizeof call);
        EXPECT_STREQ(call, c.caller) << c.received;
    }
}

TEST_F(TextChannel, AnswerLeadsInAndCountsItsFirstWholeCopy) {
    const std::string reply = "SNR: 3.2 BER: 0.012 de PARROT\r";
    setTxtMsg(reply.c_str());
    leadIn();
    std::string sent;
    while (!wholeCopySent() && sent.size() < 200) sent += callbackNextTxChar(nullptr);
    EXPECT_EQ(sent, "    \r" + reply + "SNR") << "whole once three characters have followed it";
    for (size_t i = 3; i < reply.size(); i++) sent += callbackNextTxChar(nullptr);
    EXPECT_EQ(sent, "    \r" + reply + reply) << "the message goes on cycling";
    setTxtMsg(reply.c_str());
    EXPECT_FALSE(wholeCopySent()) << "a new message starts uncounted";
}

TEST_F(TextChannel, SignalReportsInTheStationsOwnForm) {
    const struct {
        const char *message;
        bool report;
    } cases[] = {
        {"SNR: 3.2 BER: 0.012 de VK5STN", true},
        {"SNR: -12.5 BER: 0.000 de PARROT", true},
        {"SNR: 4.0 BER: nan de G4XYZ", true},
        {"    SNR: 23.4 BER: 1.000 de W1AW/P", true},
        {"SNR: 3.2 BER: 0.012 de", false},
        {"SNR: 3.2 BER: 0.012 de VK5STN and more", false},
        {"SNR: 3 BER: 0.01 de VK5STN", false},
        {"de G4ABC M17", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isSignalReport(c.message), c.report) << c.message;
}

TEST_F(TextChannel, AnOverCarryingASignalReportIsAnotherStationsAnswer) {
    receive("R: 3.2 BER: 0\rSNR: 3.2 BER: 0.012 de G4XYZ\r");
    EXPECT_TRUE(signalReportHeard());
    clearTxtMsg();
    EXPECT_FALSE(signalReportHeard()) << "the next over starts afresh";
    receive("de G4ABC M17 SNR: good\r");
    EXPECT_FALSE(signalReportHeard());
    // heard by another modem, then handed over with the rest of its text
    Modem other;
    receive("SNR: 3.2 BER: 0.012 de G4XYZ\r", &other);
    EXPECT_FALSE(signalReportHeard());
    adoptRxText(other.text);
    EXPECT_TRUE(signalReportHeard());
}

TEST_F(TextChannel, CallsignsThatDoNotTrigger) {
    callsignTriggers = true;
    const struct {
        const char *callsign;
        bool mayTrigger;
        int triggers;
    } cases[] = {
        {"G4XYZ", true, 1},
        {"VK5STN", true, 0},   // the station's own: its answer heard again
        {"vk5stn", true, 0},
        {"G4XYZ", false, 0},   // right after this station's transmission
    };
    for (const auto &c : cases) {
        for (bool overs : {true, false}) {
            SCOPED_TRACE(std::string(c.callsign) + (c.mayTrigger ? "" : ", right after") +
                         (overs ? "" : ", another modem"));
            clearTxtMsg();
            triggered = 0;
            setAnswerRules("VK5STN", c.mayTrigger);
            Modem other;
            Modem &m = overs ? overModem : other;
            m.triggerWordHeard = false;
            callbackCallsign(&m, c.callsign, static_cast<int>(strlen(c.callsign)));
            if (overs)
                EXPECT_EQ(triggered.load(), c.triggers);
            else
                EXPECT_EQ(other.text.triggerHeard, c.triggers != 0);
        }
    }
    // the trigger word in the caller's text is answered all the same
    setAnswerRules("VK5STN", false);
    clearTxtMsg();
    triggered = 0;
    receive("de G4ABC M17\r");
    EXPECT_EQ(triggered.load(), 1);
}

}  // namespace
