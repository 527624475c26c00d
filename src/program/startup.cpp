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
#include "base/log.h"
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
            logLine(logWarning, "Warning: status page %s cannot be written (%s)\n", cfg.statusPageFileName, why);
    }
    const char *why = unwritableDirectory(cfg.waveFileWritePath);
    if (why != nullptr)
        logLine(logWarning, "Warning: recording directory %s cannot be written (%s)\n", cfg.waveFileWritePath, why);
}

void warnUnshownCallsign(const StationConfig &cfg) {
    // FreeDV's application decodes the callsign sent back as reliable text
    // but shows a received callsign only if it holds a digit: the answer
    // would reach the caller without saying who answered.
    if (!callsignTriggers || strpbrk(cfg.callsign, "0123456789") != nullptr) return;
    logLine(logWarning,
            "Warning: --answercallsign answers with the callsign %s, which FreeDV never shows a caller "
            "(it shows only a callsign with a digit: give --callsign)\n",
            cfg.callsign);
}

void printStartupSummary(const StationConfig &cfg) {
    logLine(logInfo, "\nCtrl-C to exit\n");
    logLine(logInfo, "freedv_mode: %d\n", cfg.freedv_mode);
    logLine(logInfo, "trigger string: %s\ntxFileName: %s bInt: %d en: %d\n", triggerString,
            cfg.txFileName, cfg.beaconInt, cfg.ident_en);
    logLine(logInfo, "PortAudio devNum: %d\nsamplerate: %d\n", cfg.devNum, cfg.fssc);
    logLine(logInfo, "WaveFileWritePath: %s\n", cfg.waveFileWritePath);
    logLine(logInfo, "statusPageFile: %s\n", cfg.statusPageFileName);
    logLine(logInfo, "ip_address: %s\n", cfg.ipAddressString);
    if (com_handle != -1) logLine(logInfo, "Comm Port for PTT: %s\n", cfg.commport);
    if (cfg.rpigpio[0]) logLine(logInfo, "Raspberry Pi BCM GPIO for PTT: %s\n", cfg.rpigpio);
    if (cm108_handle != -1) logLine(logInfo, "CM108 HID GPIO for PTT: %s line %d\n", cfg.cm108, cfg.cm108Gpio);
    if (cfg.rpigpioalive[0])
        logLine(logInfo, "Raspberry Pi BCM GPIO for Alive Indicator: %s\n", cfg.rpigpioalive);
    if (cfg.txLimit > 0.0f) logLine(logInfo, "Transmit time limit: %.1f s\n", cfg.txLimit);
    if (cfg.replayWhole) logLine(logInfo, "Replay: the whole over\n");
    if (cfg.quickAnswer) logLine(logInfo, "Answer: 1 s after the signal\n");
    if (cfg.overLogFileName[0]) logLine(logInfo, "Over log: %s\n", cfg.overLogFileName);
    if (cfg.reporterHost[0])
        logLine(logInfo, "FreeDV Reporter: %s:%d%s\n", cfg.reporterHost, cfg.reporterPort,
                reporterUsesTls(cfg) ? " (TLS)" : "");
    if (cfg.broadcastCallsigns)
        logLine(logInfo, "Callsign broadcast: %s:%d\n", cfg.broadcastHost, cfg.broadcastPort);
    if (cfg.oversPageFileName[0]) logLine(logInfo, "Overs page: %s\n", cfg.oversPageFileName);
    if (cfg.keepDays > 0 || cfg.keepMegabytes > 0)
        logLine(logInfo, "Recording budget: %d days, %d MB (0: no limit)\n", cfg.keepDays, cfg.keepMegabytes);
}

static void printKeying(const StationConfig &cfg) {
    bool any = false;
    if (com_handle != -1) {
        logLine(logInfo, "  Keying:     RTS and DTR of %s\n", cfg.commport);
        any = true;
    }
    if (my_rig != nullptr) {
        logLine(logInfo, "  Keying:     Hamlib rig model %d (%s) on %s\n", static_cast<int>(myrig_model),
                my_rig->caps->model_name, cfg.commport);
        any = true;
    }
    if (cfg.rpigpio[0]) {
        if (cfg.rpigpioBcm >= 0)
            logLine(logInfo, "  Keying:     GPIO BCM %d (sysfs GPIO %s)\n", cfg.rpigpioBcm, cfg.rpigpio);
        else
            logLine(logInfo, "  Keying:     sysfs GPIO %s\n", cfg.rpigpio);
        any = true;
    }
    if (cfg.rpigpioalive[0]) {
        if (cfg.rpigpioaliveBcm >= 0)
            logLine(logInfo, "  Alive LED:  GPIO BCM %d (sysfs GPIO %s)\n", cfg.rpigpioaliveBcm, cfg.rpigpioalive);
        else
            logLine(logInfo, "  Alive LED:  sysfs GPIO %s\n", cfg.rpigpioalive);
    }
    if (cm108_handle != -1) {
        logLine(logInfo, "  Keying:     CM108 %s GPIO line %d\n", cfg.cm108, cfg.cm108Gpio);
        any = true;
    }
    if (!any) logLine(logInfo, "  Keying:     none (the transmitter is not keyed)\n");
}

static void printFrequency(const StationConfig &cfg) {
    long long hz = cfg.frequencyHz;
    const char *from = "--frequency";
    if (hz <= 0 && my_rig != nullptr) {
        hz = hamlib_frequency();
        from = "read from the rig";
    }
    if (hz > 0)
        logLine(logInfo, "  Frequency:  %.6f MHz (%s)\n", static_cast<double>(hz) / 1e6, from);
    else
        logLine(logInfo, "  Frequency:  not known (give --frequency, or key by a rig with -r)\n");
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
        logLine(logInfo, "  Ident:      off (-i)\n");
    } else if (cfg.identSeconds > 0) {
        logLine(logInfo, "  Ident:      %d s of audio after the last transmission%s\n", cfg.identSeconds,
                cfg.spokenIdent ? ", the callsign also spoken" : "");
    } else {
        logLine(logInfo, "  Ident:      after %lld quiet ticks of the main loop (-b %d + 2; a tick is %.2f s in %s)%s\n",
                static_cast<long long>(cfg.beaconInt) + 2, cfg.beaconInt, static_cast<double>(tickSeconds(dT)), modeName(cfg.freedv_mode),
                cfg.spokenIdent ? ", the callsign also spoken" : "");
    }
}

void printStationBlock(const Station &st) {
    const StationConfig &cfg = st.cfg;
    logLine(logInfo, "Kestrel %s: station %s%s%s, FreeDV %s\n", KESTREL_VERSION, cfg.callsign,
            cfg.gridSquare[0] ? " in " : "", cfg.gridSquare, modeName(cfg.freedv_mode));
    printFrequency(cfg);
    printKeying(cfg);
    printIdent(cfg, passDuration(st.modems));
    if (cfg.freedv_mode == FREEDV_MODE_700C)
        logLine(logInfo, "  Answers:    every over is recorded; 700C carries no trigger word\n");
    else
        logLine(logInfo, "  Answers:    overs whose text holds \"%s\"\n", triggerString);
}

void printListenedModes(const Station &st) {
    if (st.modems.all.size() < 2) return;
    // Made whole before it is written: the listener may already be saying it waits.
    std::string modes;
    for (const Modem &m : st.modems.all) modes += std::string(" ") + modeName(m.mode);
    logLine(logInfo, "Listening in:%s (answers in the caller's mode, idents in %s)\n", modes.c_str(),
            modeName(st.modems.all[0].mode));
}
