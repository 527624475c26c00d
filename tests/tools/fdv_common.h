// What the two FreeDV test tools share: one-line errors, the help, numeric
// options, mode names, and a modem opened the way the station opens its own.
#pragma once

#include <codec2/freedv_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Each tool defines these two.
extern const char *toolName;
extern const char *usageText;

[[noreturn]] inline void fail(const std::string &msg)
{
    fprintf(stderr, "%s: %s\n", toolName, msg.c_str());
    exit(1);
}

[[noreturn]] inline void usage()
{
    fputs(usageText, stdout);
    exit(0);
}

inline double number(const char *opt, const char *text, double lo, double hi, bool whole = false)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= lo && v <= hi) || (whole && v != std::floor(v)))
        fail(std::string("bad value for --") + opt + ": " + text);
    return v;
}

inline int modeValue(const std::string &name)
{
    if (name == "1600") return FREEDV_MODE_1600;
    if (name == "700C") return FREEDV_MODE_700C;
    if (name == "700D") return FREEDV_MODE_700D;
    if (name == "700E") return FREEDV_MODE_700E;
    fail("unknown mode: " + name + " (1600, 700C, 700D or 700E)");
}

// 700D and 700E with clipping and the transmit filter on, as a station runs them.
inline freedv *openModem(int mode, const std::string &modeName)
{
    freedv_advanced adv;
    memset(&adv, 0, sizeof adv);
    const bool ofdm = mode == FREEDV_MODE_700D || mode == FREEDV_MODE_700E;
    freedv *fdv = ofdm ? freedv_open_advanced(mode, &adv) : freedv_open(mode);
    if (!fdv) fail("freedv_open failed for mode " + modeName);
    if (ofdm) {
        freedv_set_clip(fdv, 1);
        freedv_set_tx_bpf(fdv, 1);
    }
    return fdv;
}
