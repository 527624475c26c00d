// Outside text on the console: nothing a terminal acts on reaches it raw,
// and a caller's text is one line whatever it holds.
#include <gtest/gtest.h>

#include <string>

#include "base/globals.h"
#include "station.h"
#include "base/visibletext.h"
#include "modem/modem.h"
#include "modem/textchannel.h"
#include "outputs/status.h"

namespace {

// A backslash in the input is doubled, so text that merely spells an escape cannot be confused
// with an escaped byte. Bytes above ASCII are escaped singly, so a two-byte UTF-8 letter gives two
// escapes.
TEST(VisibleText, ControlsAndHighBytesAreEscapes) {
    // The fields are std::string so that a row can hold a zero byte, given with its explicit
    // length of 9. One literal is split in two because the hex escape would otherwise take in the
    // following 2.
    const struct {
        std::string in, shown;
    } cases[] = {
        {"de G4ABC M17", "de G4ABC M17"},
        {"\x1b[31mRED\x1b[0m", "\\x1b[31mRED\\x1b[0m"},
        {"one\r\nKestrel: Setting rig PTT OFF.\n", "one\\r\\nKestrel: Setting rig PTT OFF.\\n"},
        {"tab\there", "tab\\there"},
        {"back\\x1b slash", "back\\\\x1b slash"},
        {std::string("nul\0after", 9), "nul\\x00after"},
        {"\x7f\x9b" "2J\xc3\xa9", "\\x7f\\x9b2J\\xc3\\xa9"},
        {"\b\a\f\v", "\\x08\\x07\\x0c\\x0b"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(visibleText(c.in), c.shown) << c.shown;
}

TEST(VisibleText, AReceivedMessageIsOneLineOnTheConsole) {
    Modem modem;
    modem.ownsOver = true;
    verbose = 1;
    testing::internal::CaptureStderr();
    for (char c : std::string("\x1b[31mhi\nKestrel: Setting rig PTT OFF.\r")) callbackNextRxChar(&modem, c);
    callbackCallsign(&modem, "G4\x1b[2JABC\n", 11);
    const std::string err = testing::internal::GetCapturedStderr();
    verbose = 0;
    // a callsign field that holds anything but a callsign is never printed
    EXPECT_EQ(err, "  RX txtMsg: \\x1b[31mhi\\nKestrel: Setting rig PTT OFF.\\r\\r:\n"
                   "  RX callsign ignored: not a callsign\n");
}

TEST(VisibleText, TheStatusLinesCallsignToo) {
    Station st;
    st.modems.all.emplace_back();
    st.over.state = SRX_SYNC;
    snprintf(st.modems.all[0].text.callsign, sizeof st.modems.all[0].text.callsign, "%s", "G4\x1b[2J\n");
    verbose = 1;
    testing::internal::CaptureStderr();
    updateStatusOutputs(st);
    const std::string line = testing::internal::GetCapturedStderr();
    verbose = 0;
    EXPECT_NE(line.find(" call: G4\\x1b[2J\\n\n"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

}  // namespace
