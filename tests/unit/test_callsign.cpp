// Callsign shapes found in what callers send.
#include <gtest/gtest.h>

#include <cstring>

#include "modem/callsign.h"

namespace {

// Tables of texts with their expected verdicts drive three functions: looksLikeCallsign takes one
// word and its length, isCallsignText takes a whole text, and firstCallsign writes the first
// callsign of a message to the caller's buffer. The tests share no state, and a failing row prints
// its text. Words such as M17 and 700D must not pass, because they stand beside real callsigns in
// the messages searched.
TEST(Callsign, ShapesOfAmateurCallsigns) {
    const struct {
        const char *word;
        bool callsign;
    } cases[] = {
        {"W1AW", true},     {"VK5DGR", true},   {"2E0ABC", true},   {"9A1AA", true},
        {"G4ABC", true},    {"vk5dgr", true},   {"K1ABC/P", true},  {"HB9/DL1ABC", true},
        {"M17", false},     {"700D", false},    {"1600", false},    {"SNR", false},
        {"de", false},      {"W1", false},      {"ABCDEF", false},  {"VK5DGR/", false},
        {"A/B/C1D", false}, {"K1ABC/PORTABLE", false},              {"VK5-DGR", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(looksLikeCallsign(c.word, static_cast<int>(strlen(c.word))), c.callsign) << c.word;
}

// What a caller's reliable text may carry, and what it counts as.
TEST(Callsign, ReliableTextThatCountsAsACallsign) {
    // Nothing is trimmed or split here: an inner space or a closing carriage return makes the text
    // no callsign.
    const struct {
        const char *text;
        bool callsign;
    } cases[] = {
        {"VK5ABC", true},   {"G4ABC", true},     {"2E0ABC", true},  {"K1ABC/P", true},    {"HB9/DL1ABC/P", true},
        {"W1AW", true},     {"+A1*2", false},    {"A,B'&(C)", false}, {"..0..0..", false}, {"", false},
        {"PARROT", false},  {"12345", false},    {"A1", false},     {"/K1ABC", false},    {"K1ABC/", false},
        {"K1//ABC", false}, {"A/B/C/D/E1", false}, {"VK5 ABC", false}, {"VK5ABC\r", false}, {"ABCDEFGH12", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isCallsignText(c.text), c.callsign) << c.text;
}

TEST(Callsign, TheFirstCallsignOfAMessage) {
    const struct {
        const char *text, *first;
    } cases[] = {
        {"de G4ABC M17\r", "G4ABC"},
        {"M17 M17 test de VK5DGR/P, 73", "VK5DGR/P"},
        {"SNR: 3.1 BER: 0.010 de VK5TST\r", "VK5TST"},
        {"hello 700D world", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        // Left unset on purpose of the check below: the rows expecting "" pass only if
        // firstCallsign writes a terminator when it finds nothing.
        char out[16];
        firstCallsign(c.text, out, sizeof out);
        EXPECT_STREQ(out, c.first) << c.text;
    }
}

// The callsign in a caller's reliable text, found as FreeDV's application
// finds it: the first callsign-shaped run, whatever stands around it.
TEST(Callsign, TheCallsignInReliableTextAsFreeDVReadsIt) {
    const struct {
        const char *text, *callsign;
    } cases[] = {
        {"VK5ABC", "VK5ABC"},     {"VK5ABC-1", "VK5ABC"},     {"(VK5ABC)", "VK5ABC"},   {"VK5ABC.", "VK5ABC"},
        {"5B4", ""},              {"A1/B2/C3/D4", ""},        {"K1ABC/P", "K1ABC/P"},   {"HB9/DL1ABC", "HB9/DL1ABC"},
        {"W1AW", "W1AW"},         {"2E0ABC", "2E0ABC"},       {"de G4ABC", "G4ABC"},    {"PARROT", ""},
        {"12345", ""},            {"+A1*2", ""},              {"A,B'&(C)", ""},         {"..0..0..", ""},
        {"", ""},                 {"vk5abc/m", "vk5abc/m"},   {"A1", ""},
    };
    for (const auto &c : cases) {
        char out[16];
        callsignInReliableText(c.text, static_cast<int>(strlen(c.text)), out, sizeof out);
        EXPECT_STREQ(out, c.callsign) << c.text;
    }
}

}  // namespace
