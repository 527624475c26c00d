// The over's spectrogram read back: its size follows the over's length, a
// carrier shows in its row at its frequency, and its fade and an offset
// show where they are.
#include <gtest/gtest.h>
#include <png.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "outputs/spectrogram.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    int brightness(int x, int y) const {
        const unsigned char *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return p[0] + p[1] + p[2];
    }
    // The row of the column's strongest pixel.
    int brightestRow(int x) const {
        int best = 0;
        for (int y = 1; y < height; y++)
            if (brightness(x, y) > brightness(x, best)) best = y;
        return best;
    }
};

Picture readPng(const std::string &path) {
    Picture p;
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
    image.format = PNG_FORMAT_RGB;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) p.width = p.height = 0;
    return p;
}

// 8 kHz mono as the station records the received signal: a tone whose
// frequency and level are given per second, over a little noise.
void writeWav(const std::string &path, const std::vector<std::pair<double, double>> &seconds) {
    SF_INFO info {};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> samples;
    double phase = 0;
    srand(7);
    for (const auto &s : seconds)
        for (int i = 0; i < 8000; i++) {
            phase += 2 * M_PI * s.first / 8000;
            const double noise = (rand() / static_cast<double>(RAND_MAX) - 0.5) * 60;
            samples.push_back(static_cast<short>(s.second * 8000 * std::sin(phase) + noise));
        }
    sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

int rowOf(const Picture &p, double hz) {
    const int bins = p.height / 2;
    return (bins - 1 - (static_cast<int>(hz / 31.25) - static_cast<int>(spectrumLowHz / 31.25))) * 2;
}

TEST(Spectrogram, ACarrierItsFadeAndAnOffsetShowWhereTheyAre) {
    char dir[] = "/tmp/kestrel-spectrum-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string wav = std::string(dir) + "/over.wav", png = std::string(dir) + "/over_spectrum.png";
    // 5 s at 1500 Hz, 2 s faded to nothing, 5 s offset to 1800 Hz
    std::vector<std::pair<double, double>> seconds;
    for (int i = 0; i < 5; i++) seconds.push_back({1500, 1.0});
    for (int i = 0; i < 2; i++) seconds.push_back({1500, 0.0});
    for (int i = 0; i < 5; i++) seconds.push_back({1800, 1.0});
    writeWav(wav, seconds);
    std::string why;
    ASSERT_TRUE(makeSpectrogram(wav.c_str(), png.c_str(), why)) << why;
    const Picture p = readPng(png);
    // 12 s in frames of 32 ms: more than fit, so the picture is its widest
    EXPECT_EQ(p.width, spectrumMaxWidth);
    EXPECT_EQ(p.height, 2 * static_cast<int>((spectrumHighHz - spectrumLowHz) / 31.25 + 0.5));
    const int start = p.width / 5, fade = p.width * 6 / 12, offset = p.width * 4 / 5;
    EXPECT_NEAR(p.brightestRow(start), rowOf(p, 1500), 2);
    EXPECT_NEAR(p.brightestRow(offset), rowOf(p, 1800), 2);
    // the carrier's row is bright while it sounds and dark in the fade
    EXPECT_GT(p.brightness(start, rowOf(p, 1500)), 600);
    EXPECT_LT(p.brightness(fade, rowOf(p, 1500)), 200);
    // and the noise away from it is dark
    EXPECT_LT(p.brightness(start, rowOf(p, 2500)), 200);
    // no temporary is left beside it
    EXPECT_NE(access((png + ".part").c_str(), F_OK), 0);

    // a short over gets a column per frame of 32 ms
    writeWav(wav, {{1500, 1.0}});
    ASSERT_TRUE(makeSpectrogram(wav.c_str(), png.c_str(), why)) << why;
    EXPECT_EQ(readPng(png).width, 8000 / 256);
    // and what is no recording draws nothing, with the reason
    ASSERT_FALSE(makeSpectrogram((std::string(dir) + "/none.wav").c_str(), png.c_str(), why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

}  // namespace
