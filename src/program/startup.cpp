// What the station says of its settings at start-up: the summary, the
// modes it listens in and the outputs it cannot write.
#include "program/startup.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/globals.h"
#include "keying/cm108.h"
#include "keying/hamlib.h"
#include "keying/serial.h"
#include "modem/modem.h"
#include "outputs/spots.h"
#include "station.h"

// Why a directory cannot take new files, or nullptr when it can.
static const char *unwritableDirectory(const char *dir) {
    struct stat info {};
    if (stat(dir, &info) != 0) return strerror(errno);
    if (!S_ISDIR(info.st_mode)) return strerror(ENOTDIR);
    if (access(dir, W_OK | X_OK) != 0) return strerror(errno);
    return nullptr;
}

void warnUnwritableOutputs(const StationConfig &cfg) {
    if (cfg.statusPageFileName[0]) {
        // The page is written beside itself and renamed over: its directory
        // must take new files, and the name must not be a directory.
        std::string copy = cfg.statusPageFileName;
        const char *why = unwritableDirectory(dirname(&copy[0]));
        struct stat info {};
        if (why == nullptr && stat(cfg.statusPageFileName, &info) == 0 && S_ISDIR(info.st_mode))
            why = strerror(EISDIR);
        if (why != nullptr)
            fprintf(stderr, "Warning: status page %s cannot be written (%s)\n", cfg.statusPageFileName, why);
    }
    const char *why = unwritableDirectory(cfg.waveFileWritePath);
    if (why != nullptr)
        fprintf(stderr, "Warning: recording directory %s cannot be written (%s)\n", cfg.waveFileWritePath, why);
}

void warnUnshownCallsign(const StationConfig &cfg) {
    // FreeDV's application decodes the callsign sent back as reliable text
    // but shows a received callsign only if it holds a digit: the answer
    // would reach the caller without saying who answered.
    if (!callsignTriggers || strpbrk(cfg.callsign, "0123456789") != nullptr) return;
    fprintf(stderr,
            "Warning: --answercallsign answers with the callsign %s, which FreeDV never shows a caller "
            "(it shows only a callsign with a digit: give --callsign)\n",
            cfg.callsign);
}

void printStartupSummary(const StationConfig &cfg) {
    fprintf(stderr, "\nCtrl-C to exit\n");
    fprintf(stderr, "freedv_mode: %d\n", cfg.freedv_mode);
    fprintf(stderr, "trigger string: %s\ntxFileName: %s bInt: %d en: %d\n", triggerString,
            cfg.txFileName, cfg.beaconInt, cfg.ident_en);
    fprintf(stderr, "PortAudio devNum: %d\nsamplerate: %d\n", cfg.devNum, cfg.fssc);
    fprintf(stderr, "WaveFileWritePath: %s\n", cfg.waveFileWritePath);
    fprintf(stderr, "statusPageFile: %s\n", cfg.statusPageFileName);
    fprintf(stderr, "ip_address: %s\n", cfg.ipAddressString);
    if (com_handle != -1) fprintf(stderr, "Comm Port for PTT: %s\n", cfg.commport);
    if (cfg.rpigpio[0]) fprintf(stderr, "Raspberry Pi BCM GPIO for PTT: %s\n", cfg.rpigpio);
    if (cm108_handle != -1) fprintf(stderr, "CM108 HID GPIO for PTT: %s line %d\n", cfg.cm108, cfg.cm108Gpio);
    if (cfg.rpigpioalive[0])
        fprintf(stderr, "Raspberry Pi BCM GPIO for Alive Indicator: %s\n", cfg.rpigpioalive);
    if (cfg.txLimit > 0.0f) fprintf(stderr, "Transmit time limit: %.1f s\n", cfg.txLimit);
    if (cfg.replayWhole) fprintf(stderr, "Replay: the whole over\n");
    if (cfg.quickAnswer) fprintf(stderr, "Answer: 1 s after the signal\n");
    if (cfg.overLogFileName[0]) fprintf(stderr, "Over log: %s\n", cfg.overLogFileName);
    if (cfg.reporterHost[0])
        fprintf(stderr, "FreeDV Reporter: %s:%d%s\n", cfg.reporterHost, cfg.reporterPort,
                reporterUsesTls(cfg) ? " (TLS)" : "");
    if (cfg.broadcastCallsigns)
        fprintf(stderr, "Callsign broadcast: %s:%d\n", cfg.broadcastHost, cfg.broadcastPort);
    if (cfg.oversPageFileName[0]) fprintf(stderr, "Overs page: %s\n", cfg.oversPageFileName);
    if (cfg.keepDays > 0 || cfg.keepMegabytes > 0)
        fprintf(stderr, "Recording budget: %d days, %d MB (0: no limit)\n", cfg.keepDays, cfg.keepMegabytes);
}

static void printKeying(const StationConfig &cfg) {
    bool any = false;
    if (com_handle != -1) {
        fprintf(stderr, "  Keying:     RTS and DTR of %s\n", cfg.commport);
        any = true;
    }
    if (my_rig != nullptr) {
        fprintf(stderr, "  Keying:     Hamlib rig model %d (%s) on %s\n", static_cast<int>(myrig_model),
                my_rig->caps->model_name, cfg.commport);
        any = true;
    }
    if (cfg.rpigpio[0]) {
        if (cfg.rpigpioBcm >= 0)
            fprintf(stderr, "  Keying:     GPIO BCM %d (sysfs GPIO %s)\n", cfg.rpigpioBcm, cfg.rpigpio);
        else
            fprintf(stderr, "  Keying:     sysfs GPIO %s\n", cfg.rpigpio);
        any = true;
    }
    if (cfg.rpigpioalive[0]) {
        if (cfg.rpigpioaliveBcm >= 0)
            fprintf(stderr, "  Alive LED:  GPIO BCM %d (sysfs GPIO %s)\n", cfg.rpigpioaliveBcm, cfg.rpigpioalive);
        else
            fprintf(stderr, "  Alive LED:  sysfs GPIO %s\n", cfg.rpigpioalive);
    }
    if (cm108_handle != -1) {
        fprintf(stderr, "  Keying:     CM108 %s GPIO line %d\n", cfg.cm108, cfg.cm108Gpio);
        any = true;
    }
    if (!any) fprintf(stderr, "  Keying:     none (the transmitter is not keyed)\n");
}

static void printFrequency(const StationConfig &cfg) {
    long long hz = cfg.frequencyHz;
    const char *from = "--frequency";
    if (hz <= 0 && my_rig != nullptr) {
        hz = hamlib_frequency();
        from = "read from the rig";
    }
    if (hz > 0)
        fprintf(stderr, "  Frequency:  %.6f MHz (%s)\n", static_cast<double>(hz) / 1e6, from);
    else
        fprintf(stderr, "  Frequency:  not known (give --frequency, or key by a rig with -r)\n");
}

// A tick is the first whole number of passes whose sum reaches a second,
// summed as the loop sums them.
static float tickSeconds(float dT) {
    float sum = 0.0f;
    int passes = 0;
    do {
        sum += dT;
        passes++;
    } while (!(sum >= 1.0f) && passes < 1000);
    return static_cast<float>(passes) * dT;
}

static void printIdent(const StationConfig &cfg, float dT) {
    if (!cfg.ident_en) {
        fprintf(stderr, "  Ident:      off (-i)\n");
    } else if (cfg.identSeconds > 0) {
        fprintf(stderr, "  Ident:      %d s of audio after the last transmission%s\n", cfg.identSeconds,
                cfg.spokenIdent ? ", the callsign also spoken" : "");
    } else {
        fprintf(stderr, "  Ident:      after %lld quiet ticks of the main loop (-b %d + 2; a tick is %.2f s in %s)%s\n",
                static_cast<long long>(cfg.beaconInt) + 2, cfg.beaconInt, static_cast<double>(tickSeconds(dT)), modeName(cfg.freedv_mode),
                cfg.spokenIdent ? ", the callsign also spoken" : "");
    }
}

void printStationBlock(const Station &st) {
    const StationConfig &cfg = st.cfg;
    fprintf(stderr, "Kestrel %s: station %s%s%s, FreeDV %s\n", KESTREL_VERSION, cfg.callsign,
            cfg.gridSquare[0] ? " in " : "", cfg.gridSquare, modeName(cfg.freedv_mode));
    printFrequency(cfg);
    printKeying(cfg);
    printIdent(cfg, st.dT);
    if (cfg.freedv_mode == FREEDV_MODE_700C)
        fprintf(stderr, "  Answers:    every over is recorded; 700C carries no trigger word\n");
    else
        fprintf(stderr, "  Answers:    overs whose text holds \"%s\"\n", triggerString);
}

void printListenedModes(const Station &st) {
    if (st.modems.size() < 2) return;
    // Written in parts while the listener may already be saying it waits.
    flockfile(stderr);
    fprintf(stderr, "Listening in:");
    for (const Modem &m : st.modems) fprintf(stderr, " %s", modeName(m.mode));
    fprintf(stderr, " (answers in the caller's mode, idents in %s)\n", modeName(st.modems[0].mode));
    funlockfile(stderr);
}
