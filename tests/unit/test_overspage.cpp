// The operator's page: rows, escaping, players and the plot's marks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "station.h"
#include "outputs/overspage.h"

namespace {

// Builds stations with made-up overs, writes the operator's page into memory and searches the HTML
// for the rows, marks and players expected. The path is the same throughout: over() makes a
// record, the test appends it to st.overs oldest first, pageFor() returns the page and count() or
// find() inspects it. Where the recordings lie relative to the page is set beforehand by
// placeRecordingsForPage, which takes no Station, so that setting outlasts the station of a single
// case.
std::string pageFor(const Station &st, time_t now) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    writeOversPage(mem, st, now);
    fclose(mem);
    std::string page(buf, len);
    free(buf);
    return page;
}

// Counts matches that do not overlap. The text sought must not be empty, or the search would never
// move on.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// Answered overs get 8 dB and count as triggered, the others 2 dB. Long texts are cut to the
// record's fields, and fields not set here keep the defaults of OverRecord.
OverRecord over(time_t start, bool answered, const char *text, const char *recording) {
    OverRecord r;
    r.start = start;
    r.mode = FREEDV_MODE_700D;
    r.seconds = 9.5f;
    r.snr = answered ? 8.0f : 2.0f;
    r.triggered = r.answered = answered;
    snprintf(r.text, sizeof r.text, "%s", text);
    snprintf(r.recording, sizeof r.recording, "%s", recording);
    return r;
}

TEST(OversPage, FiftyNewestRowsAndTheLastDaysMarks) {
    Station st;
    const time_t now = 1800000000;
    // 60 overs, one every 30 minutes: the last 48 fall within the plot's 24 hours
    for (int i = 59; i >= 0; i--) st.outputs.overs.push_back(over(now - i * 1800 - 60, i % 3 == 0, "de G4ABC", ""));
    const std::string page = pageFor(st, now);
    EXPECT_EQ(count(page, "<tr><td>"), 50u);
    EXPECT_EQ(count(page, "<circle class=\"answered\""), 16u);
    EXPECT_EQ(count(page, "<circle class=\"unanswered\""), 32u);
    EXPECT_EQ(count(page, "not recorded"), 100u);
    // the page's own reload, and no other
    EXPECT_EQ(count(page, "<script"), 1u);
    EXPECT_NE(page.find("SNR (dB)"), std::string::npos);
    printf("page of 50 overs: %zu bytes\n", page.size());
}

TEST(OversPage, TextFromTheAirIsText) {
    Station st;
    const time_t now = 1800000000;
    st.outputs.overs.push_back(over(now - 100, true, "<script>alert(1)</script>\"><img src=x onerror=alert(2)>", ""));
    OverRecord called = over(now - 50, false, "", "2027-01-15-08-00-00");
    snprintf(called.callsign, sizeof called.callsign, "%s", "VK5<A>");
    st.outputs.overs.push_back(called);
    OverRecord gone = over(now - 20, true, "x", "2027-01-15-08-10-00");
    gone.removed = true;
    st.outputs.overs.push_back(gone);
    const std::string page = pageFor(st, now);
    EXPECT_EQ(count(page, "<script"), 1u);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&gt;&lt;img src=x onerror=alert(2)&gt;"),
              std::string::npos);
    EXPECT_NE(page.find("<span class=\"call\">VK5&lt;A&gt;</span>"), std::string::npos);
    EXPECT_NE(page.find("<audio controls preload=\"none\" src=\"2027-01-15-08-00-00_decoded_speech.wav\">"),
              std::string::npos);
    EXPECT_NE(page.find("src=\"2027-01-15-08-00-00_from_radio.wav\""), std::string::npos);
    EXPECT_EQ(count(page, "removed</span>"), 2u);
    // the newest first
    EXPECT_LT(page.find("removed</span>"), page.find("VK5&lt;A&gt;"));
}

TEST(OversPage, AnsweredOversShowTheReportsSnrAndSaySo) {
    Station st;
    const time_t now = 1800000000;
    OverRecord answered = over(now - 100, true, "M17", "");
    answered.snr = 23.6f;
    answered.overSnr = 22.7f;
    st.outputs.overs.push_back(answered);
    OverRecord heard = over(now - 50, false, "hello", "");
    heard.snr = heard.overSnr = 4.5f;
    st.outputs.overs.push_back(heard);
    const std::string page = pageFor(st, now);
    EXPECT_NE(page.find("whole over's 22.7 dB\">23.6 dB (report)</td>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"num\">4.5 dB</td>"), std::string::npos);
    EXPECT_NE(page.find("An answered over's SNR is the one its report gave"), std::string::npos);
}

// A scratch tree: the page and the recordings in directories of their own.
struct Tree {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char root[64] = "/tmp/kestrel-page-XXXXXX";
    Tree() { EXPECT_NE(mkdtemp(root), nullptr); }
    ~Tree() { EXPECT_EQ(system((std::string("rm -rf ") + root).c_str()), 0); }
    std::string dir(const std::string &name) const {
        const std::string path = std::string(root) + "/" + name;
        // The quotes keep the shell from splitting a name such as "my rec&co" at its space or
        // ampersand. A name must therefore hold no single quote.
        EXPECT_EQ(system(("mkdir -p '" + path + "'").c_str()), 0);
        return path;
    }
};

TEST(OversPage, PlayersReachTheRecordingsFromWhereverThePageIs) {
    struct Case {
        const char *pageDir, *recordingsDir, *src;
    } cases[] = {
        {"web", "web", "2027-01-15-08-00-00_from_radio.wav"},
        {"web", "web/rec", "rec/2027-01-15-08-00-00_from_radio.wav"},
        {"web/page", "rec", "../../rec/2027-01-15-08-00-00_from_radio.wav"},
        {"web", "my rec&co", "../my%20rec%26co/2027-01-15-08-00-00_from_radio.wav"},
    };
    for (const Case &c : cases) {
        Tree tree;
        const std::string page = tree.dir(c.pageDir) + "/overs.html";
        ASSERT_TRUE(placeRecordingsForPage(page.c_str(), tree.dir(c.recordingsDir).c_str()));
        Station st;
        st.outputs.overs.push_back(over(1800000000 - 10, true, "x", "2027-01-15-08-00-00"));
        EXPECT_NE(pageFor(st, 1800000000).find(std::string("src=\"") + c.src + "\""), std::string::npos)
            << c.pageDir << " " << c.recordingsDir;
    }
    // a directory that is not there: the file name alone, and a line
    Tree tree;
    const std::string missing = std::string(tree.root) + "/none";
    EXPECT_FALSE(placeRecordingsForPage((tree.dir("web") + "/overs.html").c_str(), missing.c_str()));
    Station st;
    st.outputs.overs.push_back(over(1800000000 - 10, true, "x", "2027-01-15-08-00-00"));
    EXPECT_NE(pageFor(st, 1800000000).find("src=\"2027-01-15-08-00-00_from_radio.wav\""), std::string::npos);
}

}  // namespace
