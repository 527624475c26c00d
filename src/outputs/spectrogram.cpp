// The over's spectrogram: FFTW for the spectrum, libpng for the picture.
#include "outputs/spectrogram.h"

#include <fftw3.h>
#include <png.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/globals.h"
#include "base/log.h"

const char spectrumSuffix[] = "_spectrum.png";

namespace {

constexpr size_t mostWaiting = 4;
// 31.25 Hz a bin at 8 kHz: a FreeDV carrier's spacing is 50 Hz or more.
constexpr double binHz = 31.25;
constexpr float rangeDb = 50.0f;
// Each bin drawn this many pixels tall.
constexpr int rowPixels = 2;

std::thread worker;
std::mutex queueLock;
std::condition_variable wake;
std::deque<std::pair<std::string, std::string>> waiting;
bool stopping = false;
std::atomic<int> made{0};

// Dark blue through purple and orange to pale yellow: a strong carrier
// stands out from the noise at a glance.
void colour(float level, png_byte *out) {
    static const float stops[][3] = {{0, 0, 0.02f}, {0.15f, 0.05f, 0.45f}, {0.65f, 0.1f, 0.55f},
                                     {0.98f, 0.55f, 0.1f}, {1, 1, 0.75f}};
    const float x = std::min(std::max(level, 0.0f), 1.0f) * 4.0f;
    const int i = std::min(static_cast<int>(x), 3);
    const float f = x - static_cast<float>(i);
    for (int c = 0; c < 3; c++)
        out[c] = static_cast<png_byte>(255.0f * (stops[i][c] + f * (stops[i + 1][c] - stops[i][c])) + 0.5f);
}

bool writePng(const char *path, int width, int height, const std::vector<png_byte> &rgb, std::string &why) {
    const std::string temporary = std::string(path) + ".part";
    FILE *f = fopen(temporary.c_str(), "wb");
    if (f == nullptr) {
        why = strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    volatile bool written = false;  // set after the setjmp: kept in memory
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; y++)
            png_write_row(png, const_cast<png_bytep>(&rgb[static_cast<size_t>(y) * width * 3]));
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    const int errorsAtClose = (fflush(f) != 0 || ferror(f)) ? errno : 0;
    fclose(f);
    if (!written || errorsAtClose != 0 || rename(temporary.c_str(), path) != 0) {
        why = errorsAtClose != 0 ? strerror(errorsAtClose) : written ? strerror(errno) : "libpng failed";
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void work() {
    // Behind the audio loop, the listener and the web server on a busy Pi.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 15);
    std::unique_lock<std::mutex> guard(queueLock);
    for (;;) {
        wake.wait(guard, [] { return stopping || !waiting.empty(); });
        if (waiting.empty()) return;
        const auto job = waiting.front();
        waiting.pop_front();
        guard.unlock();
        timespec from {}, to {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
        std::string why;
        const bool ok = makeSpectrogram(job.first.c_str(), job.second.c_str(), why);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &to);
        if (!ok) {
            logLine(logError, "Couldn't draw the spectrogram of %s (%s)\n", job.first.c_str(), why.c_str());
        } else {
            made++;
            logLine(logDebug, "Spectrogram: %s (%.1f ms of processor time)\n", job.second.c_str(),
                    (static_cast<double>(to.tv_sec - from.tv_sec) * 1e9 + static_cast<double>(to.tv_nsec - from.tv_nsec)) / 1e6);
        }
        guard.lock();
    }
}

}  // namespace

bool makeSpectrogram(const char *wav, const char *png, std::string &why) {
    SF_INFO format {};
    SNDFILE *in = sf_open(wav, SFM_READ, &format);
    if (in == nullptr) {
        why = sf_strerror(nullptr);
        return false;
    }
    std::vector<float> samples(static_cast<size_t>(std::max<sf_count_t>(format.frames, 0)) * format.channels);
    const sf_count_t got = sf_readf_float(in, samples.data(), format.frames);
    sf_close(in);
    // the first channel of what was read
    std::vector<float> signal(static_cast<size_t>(std::max<sf_count_t>(got, 0)));
    for (size_t i = 0; i < signal.size(); i++) signal[i] = samples[i * format.channels];

    int size = 1;
    while (size < format.samplerate / binHz) size *= 2;
    const size_t frames = signal.size() / static_cast<size_t>(size);
    if (frames == 0) {
        why = "too short";
        return false;
    }
    const double hzPerBin = static_cast<double>(format.samplerate) / size;
    const int lowBin = static_cast<int>(spectrumLowHz / hzPerBin);
    const int highBin = std::min(static_cast<int>(spectrumHighHz / hzPerBin), size / 2);
    const int bins = highBin - lowBin;
    const int width = static_cast<int>(std::min<size_t>(frames, spectrumMaxWidth));

    float *in2 = fftwf_alloc_real(static_cast<size_t>(size));
    fftwf_complex *out = fftwf_alloc_complex(static_cast<size_t>(size / 2 + 1));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(size, in2, out, FFTW_ESTIMATE);
    std::vector<float> window(static_cast<size_t>(size));
    for (int i = 0; i < size; i++) window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / size);
    // Each column the mean power of its share of the over's frames.
    std::vector<float> power(static_cast<size_t>(width) * bins, 0.0f);
    std::vector<int> counted(static_cast<size_t>(width), 0);
    for (size_t frame = 0; frame < frames; frame++) {
        const float *x = &signal[frame * size];
        for (int i = 0; i < size; i++) in2[i] = x[i] * window[i];
        fftwf_execute(plan);
        const size_t column = frame * width / frames;
        for (int b = 0; b < bins; b++) {
            const fftwf_complex &c = out[lowBin + b];
            power[column * bins + b] += c[0] * c[0] + c[1] * c[1];
        }
        counted[column]++;
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in2);
    fftwf_free(out);

    float top = -1e30f;
    for (size_t column = 0; column < static_cast<size_t>(width); column++)
        for (int b = 0; b < bins; b++) {
            float &p = power[column * bins + b];
            p = 10.0f * std::log10(p / static_cast<float>(std::max(counted[column], 1)) + 1e-12f);
            top = std::max(top, p);
        }
    const int height = bins * rowPixels;
    std::vector<png_byte> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; y++) {
        // the highest frequency at the top
        const int b = bins - 1 - y / rowPixels;
        for (int column = 0; column < width; column++)
            colour((power[static_cast<size_t>(column) * bins + b] - (top - rangeDb)) / rangeDb,
                   &rgb[(static_cast<size_t>(y) * width + column) * 3]);
    }
    return writePng(png, width, height, rgb, why);
}

void requestSpectrogram(const std::string &wav, const std::string &png) {
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (waiting.size() >= mostWaiting) {
            logLine(logWarning, "Spectrogram of %s skipped: %zu still to draw\n", wav.c_str(), waiting.size());
            return;
        }
        waiting.emplace_back(wav, png);
        stopping = false;
        if (!worker.joinable()) worker = std::thread(work);
    }
    wake.notify_one();
}

int spectrogramsMade() { return made.load(); }

void stopSpectrograms() {
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (!worker.joinable()) return;
        stopping = true;
        waiting.clear();
    }
    wake.notify_all();
    worker.join();
}
