// The three report datagrams, byte for byte, and the receive path's closing
// order (the report sits between the WAV files and the raw file).
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "over/receive.h"
#include "over/recordings.h"
#include "outputs/reports.h"

namespace {

TEST(Reports, FinishedReportsAreTheLettersAndFourteenZeros) {
    StationFixture fx;
    sendFinishedReport(fx.st.outputs, receiveTimeoutReport);
    sendFinishedReport(fx.st.outputs, endOfOverReport);
    std::vector<std::string> got = fx.datagrams();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string("AB") + std::string(14, '\0'));
    EXPECT_EQ(got[1], std::string("AC") + std::string(14, '\0'));
}

TEST(Reports, SpeechReportCarriesItsCountAndSamples) {
    StationFixture fx;
    Station &st = fx.st;
    Modem &m = st.modems.all[0];
    m.speech_out.assign(1284, 0);
    m.nout = 320;
    for (int i = 0; i < m.nout; i++) m.speech_out[2 + i] = static_cast<short>(i * 37 - 5000);
    sendSpeechReport(st.outputs, m);
    std::vector<std::string> got = fx.datagrams();
    ASSERT_EQ(got.size(), 1u);
    const std::string &d = got[0];
    ASSERT_EQ(d.size(), 4u + 2u * 320u);
    EXPECT_EQ(d.substr(0, 2), "AA");
    int16_t count;
    memcpy(&count, d.data() + 2, 2);
    EXPECT_EQ(count, 320);
    for (int i = 0; i < 320; i++) {
        int16_t s;
        memcpy(&s, d.data() + 4 + 2 * i, 2);
        ASSERT_EQ(s, static_cast<int16_t>(i * 37 - 5000)) << "sample " << i;
    }
}

TEST(Reports, DestinationComesFromTheAddressSetting) {
    Station st;
    strcpy(st.cfg.ipAddressString, "127.0.0.9");
    openReportSocket(st.outputs, st.cfg);
    EXPECT_EQ(st.outputs.addr_con.sin_family, AF_INET);
    EXPECT_EQ(ntohs(st.outputs.addr_con.sin_port), 21234);
    EXPECT_EQ(st.outputs.addr_con.sin_addr.s_addr, htonl(0x7f000009));
    EXPECT_GT(st.outputs.sockfd, 0);
    close(st.outputs.sockfd);
}

TEST(Reports, ClosingRecordingsSendsTheReportWhetherOrNotAFileWasOpen) {
    StationFixture fx;
    closeRecordings(fx.st.recordings, fx.st.cfg, fx.st.outputs, endOfOverReport);
    startRecording(fx.st);
    closeRecordings(fx.st.recordings, fx.st.cfg, fx.st.outputs, receiveTimeoutReport);
    closeRecordings(fx.st.recordings, fx.st.cfg, fx.st.outputs, noReport);
    std::vector<std::string> got = fx.datagrams();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(0, 2), "AC");
    EXPECT_EQ(got[1].substr(0, 2), "AB");
    EXPECT_EQ(fx.st.recordings.sfRecFileFromRadio, nullptr);
    EXPECT_EQ(fx.st.recordings.frxData, nullptr);
}

}  // namespace
