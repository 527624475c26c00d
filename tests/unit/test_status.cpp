// The status page's exact bytes and the alive line's toggling value.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/globals.h"
#include "station.h"
#include "modem/textchannel.h"
#include "outputs/status.h"

namespace {

std::string pageFor(const Station &st) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    writeStatusPage(mem, st, "Mon Dec 21 23:58:01 2026");
    fclose(mem);
    std::string page(buf, len);
    free(buf);
    return page;
}

TEST(StatusPage, HeadLineAndTail) {
    Station st;
    st.state = SRX_MAYBE_UNSYNC;
    st.peak = 1234;
    st.sync = 12;
    snr_est = 3.25f;
    triggered = 1;
    recordAny = 0;
    setTxtMsg("de VK5 <b>bold</b> & M17\r");
    EXPECT_EQ(pageFor(st),
              "<html>\n<head>\n<meta http-equiv=\"refresh\" content=\"2\">\n</head>\n<body>\n"
              "Mon Dec 21 23:58:01 2026: state: Rx Maybe UnSync peak: 1234 sync: 12 SNR: 3.2 triggered: 1 "
              "recordany: 0 txtMsg: de VK5 &lt;b&gt;bold&lt;/b&gt; &amp; M17\r\n"
              "</body>\n</html>\n");
}

TEST(StatusPage, ListeningInSeveralModesNamesTheOversMode) {
    Station st;
    st.modems.resize(3);
    st.modems[0].mode = FREEDV_MODE_700D;
    st.modems[1].mode = FREEDV_MODE_700E;
    st.modems[2].mode = FREEDV_MODE_1600;
    st.txModem = &st.modems[0];
    st.peak = 7;
    snr_est = 1.0f;
    triggered = 0;
    recordAny = 0;
    setTxtMsg("hi");
    const struct {
        int state;
        Modem *owner, *tx;
        const char *stateText, *mode;
    } cases[] = {
        {SRX_IDLE, nullptr, &st.modems[0], "Rx Idle", "-"},
        {SRX_SYNC, &st.modems[2], &st.modems[0], "Rx Sync", "1600"},
        {STX, &st.modems[1], &st.modems[1], "Tx", "700E"},
        {STX, nullptr, &st.modems[0], "Tx", "700D"},  // an ident
    };
    for (const auto &c : cases) {
        st.state = c.state;
        st.owner = c.owner;
        st.txModem = c.tx;
        const std::string want = std::string("Mon Dec 21 23:58:01 2026: state: ") + c.stateText +
                                 " peak: 7 sync: 0 SNR: 1.0 triggered: 0 recordany: 0 mode: " + c.mode +
                                 " txtMsg: hi\n";
        const std::string page = pageFor(st);
        EXPECT_NE(page.find(want), std::string::npos) << page;
    }
}

// A caller's text reaches the page as the console shows it: no control
// byte of its own is written raw, for a terminal or a program that reads
// the file; HTML's own characters are entities after that.
TEST(StatusPage, ControlBytesOfTheCallersTextAreShownAsEscapes) {
    Station st;
    const struct {
        const char *text, *shown;
    } cases[] = {
        {"\x1b[31mRED\x1b[0m\r", "\\x1b[31mRED\\x1b[0m\r"},
        {"a\x01" "b\x7f\r", "a\\x01b\\x7f\r"},
        {"line\nnext\ttab", "line\\nnext\\ttab"},
        {"<b>\\ & \xe9</b>\r", "&lt;b&gt;\\\\ &amp; \\xe9&lt;/b&gt;\r"},
        {"a\rb\r\r", "a\\rb\r\r"},
    };
    for (const auto &c : cases) {
        setTxtMsg(c.text);
        const std::string page = pageFor(st);
        const std::string want = std::string("txtMsg: ") + c.shown + "\n</body>";
        EXPECT_NE(page.find(want), std::string::npos) << page;
        const std::string body = page.substr(page.find("txtMsg: "));
        for (char ch : body) EXPECT_TRUE(ch == '\n' || ch == '\r' || (ch >= 0x20 && ch < 0x7f)) << page;
    }
}

TEST(StatusPage, MissingDirectoryIsSkippedSilently) {
    Station st;
    strcpy(st.cfg.statusPageFileName, "/nonexistent-dir/status.html");
    testing::internal::CaptureStderr();
    updateStatusOutputs(st);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StatusLine, ConsoleLineFormat) {
    Station st;
    st.modems.emplace_back();
    st.peak = 42;
    st.sync = 1;
    st.modems[0].FECerr = 3;
    st.modems[0].stats.sync_metric = 0.5f;
    st.modems[0].stats.foff = -12.25f;
    snr_est = 6.0f;
    triggered = 0;
    recordAny = 1;
    verbose = 1;
    testing::internal::CaptureStderr();
    updateStatusOutputs(st);
    verbose = 0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "state: Rx Idle         peak:     42  sync: 1  FECerr 3 metric: 0.50 SNR: 6.0 foff: -12.2 trig: 0 "
              "rcd: 1\n");
}

TEST(StatusPage, TheCallersReliableTextCallsignDuringItsOverOnly) {
    Station st;
    st.modems.emplace_back();
    st.peak = 5;
    st.sync = 1;
    snr_est = 9.0f;
    triggered = 1;
    recordAny = 0;
    clearTxtMsg();
    snprintf(rxCallsign, sizeof rxCallsign, "%s", "VK5<B>");
    st.state = SRX_SYNC;
    EXPECT_NE(pageFor(st).find("recordany: 0 call: VK5&lt;B&gt; txtMsg: \n"), std::string::npos) << pageFor(st);
    verbose = 1;
    testing::internal::CaptureStderr();
    updateStatusOutputs(st);
    st.state = SRX_IDLE;
    updateStatusOutputs(st);
    verbose = 0;
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("trig: 1 rcd: 0 call: VK5<B>\nstate: Rx Idle "), std::string::npos) << lines;
    EXPECT_EQ(lines.find("call:", lines.find("Rx Idle")), std::string::npos) << lines;
    // between overs the specified page stands as it was
    EXPECT_EQ(pageFor(st).find("call:"), std::string::npos);
    clearTxtMsg();
}

}  // namespace
