// Status line, status page, alive indicator.
#include "outputs/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/globals.h"
#include "station.h"
#include "base/log.h"
#include "base/visibletext.h"
#include "keying/gpio.h"
#include "modem/textchannel.h"
#include "base/atomicfile.h"
#include "outputs/overspage.h"
#include "outputs/pagefacts.h"
#include "outputs/webserver.h"

// Text from outside as the console shows it (control bytes as escapes, so
// that none reaches a terminal or a program reading the file raw), then as
// HTML text. The carriage returns that end a message stay as they are: they
// are no more than white space to a browser.
static void writeEscaped(FILE *page, const char *text) {
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == '\r') length--;
    const std::string shown = visibleText(text, length) + (text + length);
    for (const char *p = shown.c_str(); *p; p++) {
        switch (*p) {
        case '&': fputs("&amp;", page); break;
        case '<': fputs("&lt;", page); break;
        case '>': fputs("&gt;", page); break;
        default: fputc(*p, page); break;
        }
    }
}

// The over's mode while one is under way or being answered; "-" between overs.
static const char *overModeName(const Station &st) {
    if (st.over.state == STX) return modeName(st.modems.txModem->mode);
    return st.modems.owner != nullptr ? modeName(st.modems.owner->mode) : "-";
}

// The station's text: the over's, the transmission's, or between overs the
// last of them.
static const TextChannel &stationText(const Station &st) {
    static const TextChannel none;
    if (st.modems.textModem != nullptr) return st.modems.textModem->text;
    return st.modems.all.empty() ? none : st.modems.all[0].text;
}

// The callsign the over's caller sent as reliable text, while the over is
// under way or answered; nullptr when there is none.
static const char *overCallsign(const Station &st) {
    const char *call = stationText(st).callsign;
    return st.over.state != SRX_IDLE && call[0] != '\0' && !isOwnCallsign(call, st.cfg.callsign) ? call : nullptr;
}

// The status line as it has always been, at the page's foot; the facts
// above it are its figures in words.
static void writeStatusLine(FILE *page, const Station &st, const char *timeStr) {
    fprintf(page, "%s: state: %s peak: %d sync: %d SNR: %3.1f triggered: %d recordany: %d ", timeStr,
            state_str[st.over.state], st.card.peak, st.over.sync, snr_est, triggered.load(), recordAny.load());
    // The text runs to the line's end, so the mode goes before it.
    if (st.modems.all.size() > 1) fprintf(page, "mode: %s ", overModeName(st));
    if (const char *call = overCallsign(st)) {
        fputs("call: ", page);
        writeEscaped(page, call);
        fputc(' ', page);
    }
    fputs("txtMsg: ", page);
    writeEscaped(page, stationText(st).msg);
    fputc('\n', page);
}

void writeStatusPage(FILE *page, const Station &st, const char *timeStr, const PageLinks &links) {
    fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta http-equiv=\"refresh\" content=\"2\">\n", page);
    writePageHead(page, st, state_str[st.over.state]);
    fprintf(page, "<style>%s.line{font-family:monospace;font-size:14px;color:#555;margin-top:14px;overflow-wrap:anywhere}</style>\n"
                  "</head>\n<body>\n", pageStyle);
    writeStationFacts(page, st, links, Page::status);
    fputs("<p class=\"line\">", page);
    writeStatusLine(page, st, timeStr);
    fputs("</p>\n</body>\n</html>\n", page);
}

void writeStatusPage(FILE *page, const Station &st, const char *timeStr) {
    writeStatusPage(page, st, timeStr, fileLinks());
}

static void updateStatusPage(Station &st) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[64];
    asctime_r(&local, text);
    char timeStr[80];
    snprintf(timeStr, sizeof timeStr, "%s", text);
    timeStr[strcspn(timeStr, "\n")] = '\0';

    // A page rewritten in place is empty for a moment, and a browser that
    // loads it then stops refreshing: it is replaced whole (and tried again
    // at the next tick when that fails).
    if (st.cfg.statusPageFileName[0])
        replaceFile(st.cfg.statusPageFileName, [&](FILE *page) { writeStatusPage(page, st, timeStr); });
    if (webServerRunning()) {
        char *served = nullptr;
        size_t size = 0;
        if (FILE *page = open_memstream(&served, &size)) {
            writeStatusPage(page, st, timeStr, servedLinks());
            fclose(page);
            publishStatusPage(std::string(served, size));
        }
        free(served);
    }
}

void updateStatusOutputs(Station &st) {
    if (verbose) {
        const Modem &m = st.modems.owner != nullptr ? *st.modems.owner : st.modems.all[0];
        // Made whole before it is written: the listener's thread must not
        // put its line in the middle of this one.
        std::string mode, caller;
        if (st.modems.all.size() > 1) mode = std::string(" mode: ") + overModeName(st);
        if (const char *call = overCallsign(st)) caller = " call: " + visibleText(call);
        logLine(logDebug,
                "state: %-14s  peak: %6d  sync: %d  FECerr %d metric: %2.2f SNR: %3.1f foff: %3.1f trig: %d rcd: %d%s%s\n",
                state_str[st.over.state], st.card.peak, st.over.sync, m.FECerr, m.stats.sync_metric, snr_est,
                m.stats.foff, triggered.load(), recordAny.load(), mode.c_str(), caller.c_str());
    }
    if (st.cfg.statusPageFileName[0] || webServerRunning()) updateStatusPage(st);
    // The operator's page names the state and the frequency too; it is
    // written again when either has changed, not every second.
    static std::string oversShown;
    if ((st.cfg.oversPageFileName[0] || webServerRunning()) && oversPageShows(st) != oversShown) {
        oversShown = oversPageShows(st);
        updateOversPage(st);
    }
    if (st.cfg.rpigpioalive[0]) {
        st.outputs.gpioAliveState = !st.outputs.gpioAliveState;
        sys_gpio(st.cfg.rpigpioalive_path, st.outputs.gpioAliveState ? "1" : "0");
    }
}
