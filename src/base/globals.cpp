// Definitions of the process-wide flags and values.
#include "base/globals.h"

// Starts at zero, so a loop testing it does not run until other code has set it to non-zero.
volatile sig_atomic_t keepRunning = 0;

std::atomic<int> runListener{0};
std::atomic<int> triggered{0};
std::atomic<int> recordAny{1};
std::atomic<int> txFromNet{0};
std::atomic<long long> netAudioHeardMs{0};

int verbose = 0;
char triggerString[80] = "M17";
bool callsignTriggers = false;
float snr_est = 0.0f;
float snr_sample = 0.0f;
