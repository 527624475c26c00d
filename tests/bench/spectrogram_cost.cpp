// spectrogram_cost: draws the spectrogram of one recording a number of
// times with the station's own code and prints the processor time one
// costs: `spectrogram_cost RECORDING.wav [N]` (callgrind counts it too).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "outputs/spectrogram.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s recording.wav [times]\n", argv[0]);
        return 2;
    }
    const int times = argc > 2 ? atoi(argv[2]) : 20;
    const std::string png = std::string(argv[1]) + ".bench.png";
    timespec from {}, to {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &from);
    for (int i = 0; i < times; i++) {
        std::string why;
        if (!makeSpectrogram(argv[1], png.c_str(), why)) {
            fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &to);
    const double ms = ((to.tv_sec - from.tv_sec) * 1e9 + (to.tv_nsec - from.tv_nsec)) / 1e6 / times;
    printf("%.2f ms of processor time per spectrogram (%d drawn)\n", ms, times);
    remove(png.c_str());
    return 0;
}
