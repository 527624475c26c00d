// Received text gathering, the trigger search and the endless transmit cycle.
#include <gtest/gtest.h>

#include <string>

#include "base/globals.h"
#include "modem/modem.h"
#include "modem/textchannel.h"

namespace {

class ModemText : public ::testing::Test {
protected:
    // The modem whose over is under way.
    Modem over;

    void receive(const std::string &text) { receive(text, over); }
    static void receive(const std::string &text, Modem &modem) {
        for (char c : text) callbackNextRxChar(&modem, c);
    }

    void SetUp() override {
        memset(over.text.msg, 'x', sizeof over.text.msg);  // stale contents, as after a long run
        over.ownsOver = true;
        clearText(over.text);
        triggered = 0;
        snr_est = 7.5f;
        snr_sample = 0.0f;
        strcpy(triggerString, "M17");
    }
};

TEST_F(ModemText, CompletedMessagesEndInTwoCarriageReturns) {
    struct Case {
        const char *received;
        const char *message;
    } cases[] = {
        {"abc\r", "abc\r\r"},
        {"\r", "\r\r"},
        {"line\nfeed\r", "line\nfeed\r\r"},
    };
    for (const Case &c : cases) {
        clearText(over.text);
        receive(c.received);
        EXPECT_STREQ(over.text.msg, c.message) << c.received;
        EXPECT_EQ(over.text.cursor, 0) << "cursor back at the start after " << c.received;
    }
}

TEST_F(ModemText, LongLineWrapsAndLosesTheCharacterThatMetTheFullBuffer) {
    std::string line;
    for (int i = 1; i <= 100; i++) line += static_cast<char>('A' + i % 26);
    receive(line + "\r");
    // Characters 1-79 fill the buffer, the 80th is lost, 81-100 start over.
    EXPECT_EQ(std::string(over.text.msg), line.substr(80) + "\r\r");
}

TEST_F(ModemText, CarriageReturnAfter78CharactersKeepsTheTerminatorInside) {
    receive(std::string(78, 'q') + "\r");
    EXPECT_EQ(std::string(over.text.msg), std::string(78, 'q') + "\r");
    EXPECT_EQ(strlen(over.text.msg), 79u);
}

TEST_F(ModemText, TriggerWordIsSearchedCaseSensitivelyAnywhere) {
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
        clearText(over.text);
        triggered = 0;
        over.triggerWordHeard = false;
        strcpy(triggerString, c.trigger);
        receive(c.received);
        EXPECT_EQ(triggered.load(), c.triggers) << c.received;
        // the receive path takes the SNR sample once it knows the frame
        EXPECT_EQ(over.triggerWordHeard, c.triggers != 0) << c.received;
    }
}

TEST_F(ModemText, AnotherModemsTextWaitsApartUntilTheOverIsHandedToIt) {
    Modem other;
    receive("de VK5 ");
    receive("garbage\r", other);
    receive("M17 de G4", other);
    EXPECT_EQ(std::string(over.text.msg, static_cast<size_t>(over.text.cursor)), "de VK5 ")
        << "the over's text is not mixed with another modem's";
    EXPECT_EQ(triggered.load(), 0);
    EXPECT_FALSE(other.text.triggerHeard);
    receive("X\r", other);
    EXPECT_EQ(triggered.load(), 0) << "a modem without the over triggers nothing";
    EXPECT_TRUE(other.text.triggerHeard);
    EXPECT_STREQ(other.text.last, "M17 de G4X");

    receive("partial", other);
    EXPECT_STREQ(other.text.msg, "partial");
    // handed the over, its text is the over's and goes on where it stood
    over.ownsOver = false;
    other.ownsOver = true;
    receive(" M17\r", other);
    EXPECT_STREQ(other.text.msg, "partial M17\r\r");
    EXPECT_STREQ(overText(other.text), "partial M17");
    EXPECT_STREQ(over.text.msg, "de VK5 ") << "the modem the over left keeps its own";
    EXPECT_EQ(triggered.load(), 1);
}

TEST_F(ModemText, TriggerIsFoundWhereverItStandsInAMessageOfAnyLength) {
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
            clearText(over.text);
            triggered = 0;
            if (handedOver) {
                // Another modem hears the message and the over is then handed to it.
                Modem other;
                receive(c.received, other);
                EXPECT_EQ(other.text.triggerHeard, c.triggers != 0);
            } else {
                receive(c.received);
                EXPECT_EQ(triggered.load(), c.triggers);
            }
        }
    }
    // The buffer, and so the over's text, still holds what it always has:
    // the message's last characters after the wrap.
    clearText(over.text);
    receive("M17 " + longText + "\r");
    EXPECT_EQ(std::string(over.text.msg), longText.substr(76) + "\r\r");
    EXPECT_EQ(std::string(overText(over.text)), longText.substr(76));
}

TEST_F(ModemText, TheScanGoesOnWhenTheOverIsHandedToAnotherModem) {
    Modem other;
    receive("M17" + std::string(100, '.'), other);
    other.ownsOver = true;
    receive(" and the rest\r", other);
    EXPECT_EQ(triggered.load(), 1);
}

TEST_F(ModemText, TransmitCycleRepeatsTheMessage) {
    const std::string reply = "SNR: 3.2 BER: 0.012 de PARROT\r";
    setText(over.text, reply.c_str());
    std::string sent;
    for (size_t i = 0; i < 2 * reply.size() + 3; i++) sent += callbackNextTxChar(&over);
    EXPECT_EQ(sent, reply + reply + reply.substr(0, 3));
}

TEST_F(ModemText, TransmitCursorPastTheBufferStartsAgain) {
    setText(over.text, std::string(79, 'z').c_str());
    over.text.cursor = txtMsgSize;
    EXPECT_EQ(callbackNextTxChar(&over), 'z');
    EXPECT_EQ(over.text.cursor, 1);
}

TEST_F(ModemText, OversTextIsItsLastWholeCopyNotTheFragmentTheEndCut) {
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
        clearText(over.text);
        receive(c.received);
        EXPECT_STREQ(overText(over.text), c.shown) << c.received;
    }
}

TEST_F(ModemText, AnOversTextIsNeverTheAnswerSentBeforeIt) {
    setText(over.text, "SNR: 12.3 BER: 0.000 de VK5ABC\r");
    for (int i = 0; i < 40; i++) callbackNextTxChar(&over);
    clearText(over.text);
    receive("qq qq ");
    EXPECT_STREQ(over.text.msg, "qq qq ");
    EXPECT_STREQ(overText(over.text), "qq qq ");
    char call[callsignSize] = "x";
    callerCallsign(over.text, "VK5ABC", call, sizeof call);
    EXPECT_STREQ(call, "") << "the station's own callsign is no caller";
}

TEST_F(ModemText, CallerIsNeverTheStationsOwnCallsign) {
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
        clearText(over.text);
        receive(c.received);
        snprintf(over.text.callsign, sizeof over.text.callsign, "%s", c.reliable);
        char call[callsignSize] = "x";
        callerCallsign(over.text, "VK5ABC", call, sizeof call);
        EXPECT_STREQ(call, c.caller) << c.received;
    }
}

TEST_F(ModemText, AnswerLeadsInAndCountsItsFirstWholeCopy) {
    const std::string reply = "SNR: 3.2 BER: 0.012 de PARROT\r";
    setText(over.text, reply.c_str());
    leadIn(over.text);
    std::string sent;
    while (!wholeCopySent(over.text) && sent.size() < 200) sent += callbackNextTxChar(&over);
    EXPECT_EQ(sent, "    \r" + reply + "SNR") << "whole once three characters have followed it";
    for (size_t i = 3; i < reply.size(); i++) sent += callbackNextTxChar(&over);
    EXPECT_EQ(sent, "    \r" + reply + reply) << "the message goes on cycling";
    setText(over.text, reply.c_str());
    EXPECT_FALSE(wholeCopySent(over.text)) << "a new message starts uncounted";
}

TEST_F(ModemText, SignalReportsInTheStationsOwnForm) {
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

TEST_F(ModemText, AnOverCarryingASignalReportIsAnotherStationsAnswer) {
    receive("R: 3.2 BER: 0\rSNR: 3.2 BER: 0.012 de G4XYZ\r");
    EXPECT_TRUE(over.text.reportHeard);
    clearText(over.text);
    EXPECT_FALSE(over.text.reportHeard) << "the next over starts afresh";
    receive("de G4ABC M17 SNR: good\r");
    EXPECT_FALSE(over.text.reportHeard);
    // heard by another modem, which keeps it for when the over is handed to it
    Modem other;
    receive("SNR: 3.2 BER: 0.012 de G4XYZ\r", other);
    EXPECT_FALSE(over.text.reportHeard);
    EXPECT_TRUE(other.text.reportHeard);
}

TEST_F(ModemText, CallsignsThatDoNotTrigger) {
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
            clearText(over.text);
            triggered = 0;
            Modem other;
            Modem &m = overs ? over : other;
            setAnswerRules(m.rules, "VK5STN", c.mayTrigger);
            m.triggerWordHeard = false;
            callbackCallsign(&m, c.callsign, static_cast<int>(strlen(c.callsign)));
            if (overs)
                EXPECT_EQ(triggered.load(), c.triggers);
            else
                EXPECT_EQ(other.text.triggerHeard, c.triggers != 0);
        }
    }
    // the trigger word in the caller's text is answered all the same
    setAnswerRules(over.rules, "VK5STN", false);
    clearText(over.text);
    triggered = 0;
    receive("de G4ABC M17\r");
    EXPECT_EQ(triggered.load(), 1);
}

TEST_F(ModemText, EachModemsTextIsItsOwn) {
    // Two stations' over modems, as in two tests one after the other: what
    // one heard, sent or was told never shows in the other's.
    Modem second;
    second.ownsOver = true;
    callsignTriggers = true;
    setAnswerRules(over.rules, "VK5STN", false);
    receive("de G4ABC M17\r");
    callbackCallsign(&over, "G4ABC", 5);
    EXPECT_EQ(over.callsignsDecoded, 1);
    EXPECT_STREQ(second.text.msg, "");
    EXPECT_STREQ(second.text.last, "");
    EXPECT_STREQ(second.text.callsign, "");
    EXPECT_EQ(second.callsignsDecoded, 0);
    EXPECT_TRUE(second.rules.callsignMayTrigger);
    setText(second.text, "700E Test by VK5STN\r");
    EXPECT_STREQ(over.text.msg, "de G4ABC M17\r\r") << "the other's transmission leaves the over's text";
    EXPECT_STREQ(over.text.callsign, "G4ABC");
}

}  // namespace
