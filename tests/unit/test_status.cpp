// The status page's exact bytes and the alive line's toggling value.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/globals.h"
#include "station.h"
#include "modem/textchannel.h"
#include "outputs/status.h"

namespace {

// The stream updates buf and len only on a flush or close, so fclose must come before the string
// is built. Building it from pointer and length keeps every byte written, and the caller owns the
// stream's malloc buffer, hence the free.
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
    st.over.state = SRX_MAYBE_UNSYNC;
    st.card.peak = 1234;
    st.over.sync = 12;
    snr_est = 3.25f;
    triggered = 1;
    recordAny = 0;
    st.modems.all.emplace_back();
    setText(st.modems.all[0].text, "de VK5 <b>bold</b> & M17\r");
    const std::string page = pageFor(st);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta http-equiv=\"refresh\" content=\"2\">\n"
                         "<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, "
                         "initial-scale=1\">\n", 0), 0u) << page;
    // the status line, whole, at the page's foot
    const std::string foot = "<p class=\"line\">Mon Dec 21 23:58:01 2026: state: Rx Maybe UnSync peak: 1234 sync: 12 "
                             "SNR: 3.2 triggered: 1 recordany: 0 txtMsg: de VK5 &lt;b&gt;bold&lt;/b&gt; &amp; M17\r\n"
                             "</p>\n</body>\n</html>\n";
    ASSERT_GE(page.size(), foot.size());
    EXPECT_EQ(page.substr(page.size() - foot.size()), foot) << page;
    // the text's markup is text everywhere on the page
    EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
}

TEST(StatusPage, TheFactsInWords) {
    Station st;
    st.modems.all.resize(1);
    st.modems.all[0].mode = FREEDV_MODE_700D;
    snprintf(st.cfg.callsign, sizeof st.cfg.callsign, "%s", "VK5<T>");
    snr_est = -5.0f;
    triggered = 0;
    recordAny = 0;
    // idle: the state, the title with the callsign, no SNR figure of no signal
    std::string page = pageFor(st);
    EXPECT_NE(page.find("<title>VK5&lt;T&gt;: Rx Idle</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<h1>VK5&lt;T&gt;</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find("<dt>State</dt><dd>Rx Idle</dd>"), std::string::npos) << page;
    EXPECT_NE(page.find("FreeDV 700D"), std::string::npos) << page;
    EXPECT_EQ(page.find("<dt>SNR</dt>"), std::string::npos) << page;
    EXPECT_NE(page.find("none heard since the start"), std::string::npos) << page;
    // in an over: the last message heard whole, not the buffer being written over
    st.over.state = SRX_SYNC;
    st.over.sync = 1;
    snr_est = 7.25f;
    st.modems.owner = &st.modems.all[0];
    st.modems.owner->ownsOver = true;
    for (const char *c = "just listening\rjust lis"; *c; c++) callbackNextRxChar(st.modems.owner, *c);
    page = pageFor(st);
    EXPECT_NE(page.find("<dt>Text heard</dt><dd>just listening</dd>"), std::string::npos) << page;
    EXPECT_NE(page.find("<dt>SNR</dt><dd>7.2 dB</dd>"), std::string::npos) << page;
    // the last over heard, once it has ended
    st.over.state = SRX_IDLE;
    OverRecord r;
    r.start = 1800000000;
    r.mode = FREEDV_MODE_700E;
    r.snr = 4.5f;
    r.answered = true;
    snprintf(r.callsign, sizeof r.callsign, "%s", "G4<X>");
    st.outputs.overs.push_back(r);
    page = pageFor(st);
    EXPECT_NE(page.find("<dt>Last caller</dt><dd><span class=\"call\">G4&lt;X&gt;</span>, "), std::string::npos) << page;
    EXPECT_NE(page.find(", 700E, SNR 4.5 dB, answered</dd>"), std::string::npos) << page;
}

TEST(StatusPage, ListeningInSeveralModesNamesTheOversMode) {
    Station st;
    st.modems.all.resize(3);
    st.modems.all[0].mode = FREEDV_MODE_700D;
    st.modems.all[1].mode = FREEDV_MODE_700E;
    st.modems.all[2].mode = FREEDV_MODE_1600;
    st.modems.txModem = &st.modems.all[0];
    st.card.peak = 7;
    snr_est = 1.0f;
    triggered = 0;
    recordAny = 0;
    setText(st.modems.all[0].text, "hi");
    const struct {
        int state;
        Modem *owner, *tx;
        const char *stateText, *mode;
    } cases[] = {
        {SRX_IDLE, nullptr, &st.modems.all[0], "Rx Idle", "-"},
        {SRX_SYNC, &st.modems.all[2], &st.modems.all[0], "Rx Sync", "1600"},
        {STX, &st.modems.all[1], &st.modems.all[1], "Tx", "700E"},
        {STX, nullptr, &st.modems.all[0], "Tx", "700D"},  // an ident
    };
    for (const auto &c : cases) {
        st.over.state = c.state;
        st.modems.owner = c.owner;
        st.modems.txModem = c.tx;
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
    st.modems.all.emplace_back();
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
        setText(st.modems.all[0].text, c.text);
        const std::string page = pageFor(st);
        const std::string want = std::string("txtMsg: ") + c.shown + "\n</p>";
        EXPECT_NE(page.find(want), std::string::npos) << page;
        const std::string body = page.substr(page.find("txtMsg: "));
        for (char ch : body) EXPECT_TRUE(ch == '\n' || ch == '\r' || (ch >= 0x20 && ch < 0x7f)) << page;
    }
}

// The page cannot be opened because its directory is absent, and the update must still return
// without a word on stderr. This relies on verbose being zero, which is why the tests that raise
// it put it back.
TEST(StatusPage, MissingDirectoryIsSkippedSilently) {
    Station st;
    strcpy(st.cfg.statusPageFileName, "/nonexistent-dir/status.html");
    testing::internal::CaptureStderr();
    updateStatusOutputs(st);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StatusLine, ConsoleLineFormat) {
    Station st;
    st.modems.all.emplace_back();
    st.card.peak = 42;
    st.over.sync = 1;
    st.modems.all[0].FECerr = 3;
    st.modems.all[0].stats.sync_metric = 0.5f;
    st.modems.all[0].stats.foff = -12.25f;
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
    st.modems.all.emplace_back();
    st.card.peak = 5;
    st.over.sync = 1;
    snr_est = 9.0f;
    triggered = 1;
    recordAny = 0;
    snprintf(st.modems.all[0].text.callsign, sizeof st.modems.all[0].text.callsign, "%s", "VK5<B>");
    st.over.state = SRX_SYNC;
    EXPECT_NE(pageFor(st).find("recordany: 0 call: VK5&lt;B&gt; txtMsg: \n"), std::string::npos) << pageFor(st);
    verbose = 1;
    testing::internal::CaptureStderr();
    updateStatusOutputs(st);
    st.over.state = SRX_IDLE;
    updateStatusOutputs(st);
    verbose = 0;
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("trig: 1 rcd: 0 call: VK5<B>\nstate: Rx Idle "), std::string::npos) << lines;
    EXPECT_EQ(lines.find("call:", lines.find("Rx Idle")), std::string::npos) << lines;
    // between overs the specified page stands as it was
    EXPECT_EQ(pageFor(st).find("call:"), std::string::npos);
}

}  // namespace
