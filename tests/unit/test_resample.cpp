// Block-by-block rate conversion keeps one continuous stream per converter.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "card/resample.h"

namespace {

TEST(Resample, CardRateToModemRateKeepsATone) {
    int err = 0;
    SRC_STATE *src = src_new(SRC_SINC_FASTEST, 1, &err);
    ASSERT_NE(src, nullptr);
    const int n48 = 7680, n8m = 1280;
    std::vector<short> in(n48), out(n8m);
    std::vector<short> all;
    long phase = 0;
    for (int block = 0; block < 10; block++) {
        for (int i = 0; i < n48; i++, phase++) in[i] = static_cast<short>(10000 * std::sin(2 * M_PI * 1000 * phase / 48000.0));
        int got = resample(src, out.data(), in.data(), 8000, 48000, n8m, n48);
        ASSERT_LE(got, n8m);
        all.insert(all.end(), out.begin(), out.begin() + got);
    }
    src_delete(src);
    // After the filter's start-up delay about one sixth of the input comes out.
    EXPECT_NEAR(static_cast<double>(all.size()), 10 * n8m, n8m);
    // A 1 kHz tone at 8 kHz: 8 samples per period, amplitude kept.
    double peak = 0;
    for (size_t i = all.size() / 2; i < all.size(); i++) peak = std::max(peak, std::fabs(double(all[i])));
    EXPECT_NEAR(peak, 10000, 600);
    int crossings = 0;
    for (size_t i = all.size() / 2 + 1; i < all.size(); i++)
        if ((all[i - 1] < 0) != (all[i] < 0)) crossings++;
    const double seconds = (all.size() - all.size() / 2 - 1) / 8000.0;
    EXPECT_NEAR(crossings / seconds, 2000, 40);
}

// The receive block converts the left channel in place; it must give the
// very samples that converting a copy of that channel gives, the right
// channel playing no part.
TEST(Resample, OneChannelOfAnInterleavedBlockIsConvertedAsItsCopy) {
    int err = 0;
    SRC_STATE *copied = src_new(SRC_SINC_FASTEST, 1, &err);
    SRC_STATE *inPlace = src_new(SRC_SINC_FASTEST, 1, &err);
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(inPlace, nullptr);
    const int n48 = 7680, n8m = 1280;
    std::vector<short> stereo(2 * n48), left(n48), a(n8m), b(n8m);
    unsigned noise = 1;
    for (int block = 0; block < 6; block++) {
        for (int i = 0; i < n48; i++) {
            noise = noise * 1103515245u + 12345u;
            left[i] = stereo[2 * i] = static_cast<short>(noise >> 16);
            stereo[2 * i + 1] = static_cast<short>(-32768 + (block * 977 + i) % 65536);
        }
        const int gotA = resample(copied, a.data(), left.data(), 8000, 48000, n8m, n48);
        const int gotB = resampleChannel(inPlace, b.data(), stereo.data(), 2, 8000, 48000, n8m, n48);
        ASSERT_EQ(gotA, gotB);
        for (int i = 0; i < gotA; i++) ASSERT_EQ(a[i], b[i]) << "block " << block << " sample " << i;
    }
    src_delete(copied);
    src_delete(inPlace);
}

}  // namespace
