// The operator's page and its SNR plot.
#include "outputs/overspage.h"

#include <libgen.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "station.h"
#include "base/atomicfile.h"
#include "base/log.h"
#include "outputs/pagefacts.h"
#include "outputs/spectrogram.h"
#include "outputs/spots.h"
#include "outputs/webserver.h"

namespace {

// Local date and time, or with clockOnly the hour and minute.
void localTime(time_t t, bool clockOnly, char *out, size_t size) {
    struct tm local {};
    localtime_r(&t, &local);
    // The long form takes 20 bytes with its terminator for a four-digit year, the short one 6; a
    // caller's buffer must hold that, as strftime leaves its contents undefined when they do not
    // fit.
    strftime(out, size, clockOnly ? "%H:%M" : "%F %T", &local);
}

// The table is one card per over on a narrow screen, each figure named.
const char style[] =
    "table{border-collapse:collapse;font-size:15px;width:100%}"
    "th,td{border:1px solid #bbb;padding:4px 6px;text-align:left;vertical-align:middle}"
    "th{background:#e4e8ee}tbody tr:nth-child(even) td{background:#f6f7f9}"
    "td.num{text-align:right}audio{height:32px;width:220px;max-width:100%}"
    "img.spectrum{display:block;max-width:100%;height:auto;margin:0 0 4px;image-rendering:pixelated}"
    "svg.plot{width:100%;max-width:560px;height:auto;display:block}svg text{font-size:14px;fill:#222}"
    "@media (max-width:700px){table,tbody,tr,td{display:block;width:auto}thead{display:none}"
    "tbody tr{border:1px solid #bbb;margin:0 0 10px;padding:4px 0}"
    "td,td.num{border:none;padding:2px 8px;text-align:left;overflow-wrap:anywhere}"
    "td::before{font-weight:bold;display:inline-block;min-width:7.5em}"
    "td:nth-child(1)::before{content:'Start'}td:nth-child(2)::before{content:'Mode'}"
    "td:nth-child(3)::before{content:'Length'}td:nth-child(4)::before{content:'Caller'}"
    "td:nth-child(5)::before{content:'SNR'}td:nth-child(6)::before{content:'BER'}"
    "td:nth-child(7)::before{content:'Triggered'}td:nth-child(8)::before{content:'Answered'}"
    "td:nth-child(9)::before{content:'Speech';display:block}"
    "td:nth-child(10)::before{content:'Signal';display:block}audio{width:100%}}";

// Reloaded every 30 s, except while a recording plays (a reload would stop it).
const char reload[] =
    "<script>setInterval(function(){for(var a of document.querySelectorAll('audio'))"
    "if(!a.paused)return;location.reload();},30000);</script>\n"
    "<noscript><meta http-equiv=\"refresh\" content=\"30\"></noscript>\n";

// Plot geometry: the area inside the axes.
// Small, so that its 14-px labels read on a phone where it is shown
// shrunk to the screen's width at most.
constexpr int plotWidth = 370, plotHeight = 230, left = 44, right = 24, top = 12, bottom = 46;
// 900 - 60 - 20 = 820 wide and 260 - 20 - 50 = 190 high.
constexpr int innerWidth = plotWidth - left - right, innerHeight = plotHeight - top - bottom;
const char answeredColour[] = "#008f00", unansweredColour[] = "#d00000";

void writePlot(FILE *page, const Station &st, time_t now) {
    const time_t from = now - plotSeconds;
    float lowest = -5.0f, highest = 20.0f;
    for (const OverRecord &r : st.outputs.overs) {
        if (r.start < from || !snrPlottable(r.snr)) continue;
        lowest = std::min(lowest, r.snr);
        highest = std::max(highest, r.snr);
    }
    const int low = static_cast<int>(std::floor(lowest / 5.0f)) * 5;
    const int high = static_cast<int>(std::ceil(highest / 5.0f)) * 5;
    auto yOf = [&](float snr) { return top + innerHeight * (high - snr) / static_cast<float>(high - low); };
    auto xOf = [&](time_t t) { return left + innerWidth * static_cast<float>(t - from) / plotSeconds; };

    fprintf(page, "<svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" role=\"img\" "
                  "aria-label=\"SNR of each over of the last 24 hours\">\n", plotWidth, plotHeight);
    fprintf(page, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fbfbfd\" stroke=\"#444\"/>\n", left,
            top, innerWidth, innerHeight);
    for (int snr = low; snr <= high; snr += 5) {
        const float y = yOf(static_cast<float>(snr));
        fprintf(page, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>", left, y,
                left + innerWidth, y);
        fprintf(page, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#444\"/>", left - 5, y, left, y);
        fprintf(page, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%d</text>\n", left - 8, y + 4, snr);
    }
    // A tick every 6 hours, on the local clock's hours.
    struct tm local {};
    localtime_r(&from, &local);
    local.tm_min = local.tm_sec = 0;
    local.tm_hour = (local.tm_hour / 6 + 1) * 6;
    local.tm_isdst = -1;
    for (time_t t = mktime(&local); t <= now; t += 6 * 3600) {
        const float x = xOf(t);
        char label[8];
        localTime(t, true, label, sizeof label);
        fprintf(page, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#444\"/>", x, top + innerHeight,
                x, top + innerHeight + 5);
        fprintf(page, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, top + innerHeight + 18,
                label);
    }
    fprintf(page, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">local time, the last 24 hours</text>\n",
            left + innerWidth / 2, plotHeight - 8);
    fprintf(page, "<text transform=\"translate(14 %d) rotate(-90)\" text-anchor=\"middle\">SNR (dB)</text>\n",
            top + innerHeight / 2);
    // Answered overs as filled discs, the others as rings.
    for (const OverRecord &r : st.outputs.overs) {
        if (r.start < from || !snrPlottable(r.snr)) continue;
        const char *colour = r.answered ? answeredColour : unansweredColour;
        fprintf(page, "<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"%s\" stroke=\"%s\" "
                      "stroke-width=\"2\"/>\n", r.answered ? "answered" : "unanswered", xOf(r.start), yOf(r.snr),
                r.answered ? colour : "none", colour);
    }
    fputs("</svg>\n", page);
    fprintf(page, "<p><svg width=\"12\" height=\"12\"><circle cx=\"6\" cy=\"6\" r=\"5\" fill=\"%s\"/></svg> "
                  "answered &nbsp; <svg width=\"12\" height=\"12\"><circle cx=\"6\" cy=\"6\" r=\"4\" fill=\"none\" "
                  "stroke=\"%s\" stroke-width=\"2\"/></svg> not answered</p>\n", answeredColour, unansweredColour);
}

// A figure of the table; one the log did not give sanely is unknown.
void writeFigure(FILE *page, float value, int decimals, const char *unit) {
    // NaN marks an unknown figure; it gets no unit either.
    if (std::isnan(value)) fputs("?", page);
    else fprintf(page, "%.*f%s", decimals, static_cast<double>(value), unit);
}

void writePlayer(FILE *page, const OverRecord &r, const char *suffix, const std::string &recordingsHref,
                 const std::function<void()> &before = [] {}) {
    fputs("<td>", page);
    before();
    if (r.recording[0] == '\0') {
        fputs("<span class=\"gone\">not recorded</span>", page);
    } else if (r.removed) {
        fputs("<span class=\"gone\">removed</span>", page);
    } else {
        // The stamp is the station's own (digits and dashes), after the
        // recordings' directory as seen from the page.
        fputs("<audio controls preload=\"none\" src=\"", page);
        writeHtml(page, recordingsHref.c_str());
        writeHtml(page, r.recording);
        fprintf(page, "%s\"></audio>", suffix);
    }
    fputs("</td>", page);
}

// The over's spectrogram has been drawn (and not removed since).
bool haveSpectrum(const Station &st, const OverRecord &r) {
    if (r.recording[0] == '\0' || r.removed) return false;
    const std::string path = std::string(st.cfg.waveFileWritePath) + "/" + r.recording + spectrumSuffix;
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void writeSpectrum(FILE *page, const Station &st, const OverRecord &r, const std::string &recordingsHref) {
    if (!haveSpectrum(st, r)) return;
    fputs("<img class=\"spectrum\" src=\"", page);
    writeHtml(page, recordingsHref.c_str());
    writeHtml(page, r.recording);
    fprintf(page, "%s\" alt=\"Spectrogram of the received signal, %d to %d Hz upwards, over ", spectrumSuffix,
            spectrumLowHz, spectrumHighHz);
    writeFigure(page, r.seconds, 1, " s");
    fputs("\">", page);
}

void writeTable(FILE *page, const Station &st, const std::string &recordingsHref) {
    fputs("<table>\n<thead><tr><th>Start</th><th>Mode</th><th>Length</th><th>Caller (or the last text heard)</th>"
          "<th>SNR</th><th>BER</th><th>Triggered</th><th>Answered</th><th>Decoded speech</th>"
          "<th>Received signal</th></tr></thead>\n<tbody>\n", page);
    int shown = 0;
    for (auto it = st.outputs.overs.rbegin(); it != st.outputs.overs.rend() && shown < pageOvers; ++it, ++shown) {
        const OverRecord &r = *it;
        char start[32];
        localTime(r.start, false, start, sizeof start);
        fprintf(page, "<tr><td>%s</td><td>%s</td><td class=\"num\">", start, modeName(r.mode));
        writeFigure(page, r.seconds, 1, " s");
        fputs("</td><td>", page);
        if (r.callsign[0]) {
            fputs("<span class=\"call\">", page);
            writeHtml(page, r.callsign);
            fputs("</span>", page);
        } else {
            writeHtml(page, r.text);
        }
        if (r.answered) {
            fputs("</td><td class=\"num\" title=\"the report's, up to the trigger; the whole over's ", page);
            writeFigure(page, r.overSnr, 1, " dB");
            fputs("\">", page);
            writeFigure(page, r.snr, 1, " dB (report)");
        } else {
            fputs("</td><td class=\"num\">", page);
            writeFigure(page, r.snr, 1, " dB");
        }
        fputs("</td><td class=\"num\">", page);
        writeFigure(page, r.ber, 3, "");
        fprintf(page, "</td><td>%s</td><td>%s</td>", r.triggered ? "yes" : "no", r.answered ? "yes" : "no");
        writePlayer(page, r, "_decoded_speech.wav", recordingsHref);
        writePlayer(page, r, "_from_radio.wav", recordingsHref, [&] { writeSpectrum(page, st, r, recordingsHref); });
        fputs("</tr>\n", page);
    }
    fputs("</tbody>\n</table>\n<p>An answered over's SNR is the one its report gave, measured up to the trigger; "
          "the whole over's is in the over log.</p>\n", page);
}

}  // namespace

bool placeRecordingsForPage(const char *pagePath, const char *recordingsDir) {
    std::string &recordingsFromPage = fileLinks().recordings;
    recordingsFromPage.clear();
    char pageCopy[PATH_MAX];
    snprintf(pageCopy, sizeof pageCopy, "%s", pagePath);
    char pageDir[PATH_MAX], recDir[PATH_MAX];
    if (realpath(dirname(pageCopy), pageDir) == nullptr ||
        realpath(recordingsDir[0] ? recordingsDir : ".", recDir) == nullptr) {
        logLine(logWarning, "Operator's page: players name the recording file alone (%s or %s not found)\n", pagePath,
                recordingsDir);
        return false;
    }
    const std::vector<std::string> from = pathComponents(pageDir), to = pathComponents(recDir);
    size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) common++;
    for (size_t i = common; i < from.size(); i++) recordingsFromPage += "../";
    for (size_t i = common; i < to.size(); i++) recordingsFromPage += urlPart(to[i]) + "/";
    if (common < from.size())
        logLine(logWarning, "Operator's page: players reach the recordings at %s, outside the page's directory: "
                        "a web server must serve both\n", recordingsFromPage.c_str());
    return true;
}

void writeOversPage(FILE *page, const Station &st, time_t now, const PageLinks &links) {
    char written[32];
    localTime(now, false, written, sizeof written);
    fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n", page);
    writePageHead(page, st, "overs heard");
    fprintf(page, "%s<style>%s%s</style>\n</head>\n<body>\n", reload, pageStyle, style);
    writeStationFacts(page, st, links, Page::overs);
    fprintf(page, "<p>Written %s, local time.</p>\n<h2>SNR of each over, the last 24 hours</h2>\n", written);
    writePlot(page, st, now);
    fprintf(page, "<h2>The last %d overs, newest first</h2>\n", pageOvers);
    writeTable(page, st, links.recordings);
    fputs("</body>\n</html>\n", page);
}

void writeOversPage(FILE *page, const Station &st, time_t now) { writeOversPage(page, st, now, fileLinks()); }

namespace {

// The files the served page links to: those of the overs it lists.
std::vector<std::string> linkedRecordings(const Station &st) {
    std::vector<std::string> names;
    int shown = 0;
    for (auto it = st.outputs.overs.rbegin(); it != st.outputs.overs.rend() && shown < pageOvers; ++it, ++shown) {
        if (it->recording[0] == '\0' || it->removed) continue;
        for (const char *suffix : {"_decoded_speech.wav", "_from_radio.wav"})
            names.push_back(std::string(it->recording) + suffix);
        if (haveSpectrum(st, *it)) names.push_back(std::string(it->recording) + spectrumSuffix);
    }
    return names;
}

void publishServedPage(const Station &st, time_t now) {
    char *text = nullptr;
    size_t size = 0;
    if (FILE *page = open_memstream(&text, &size)) {
        writeOversPage(page, st, now, servedLinks());
        fclose(page);
        publishOversPage(std::string(text, size), linkedRecordings(st));
    }
    free(text);
}

}  // namespace

void updateOversPage(const Station &st) {
    const time_t now = time(nullptr);
    if (webServerRunning()) publishServedPage(st, now);
    if (st.cfg.oversPageFileName[0] == '\0') return;
    // Written at every change of state: a full disk is said once, and again
    // only after the page could be written in between.
    static bool failing = false;
    const bool written = replaceFile(st.cfg.oversPageFileName, [&](FILE *page) { writeOversPage(page, st, now); });
    if (!written && !failing) logLine(logError, "Couldn't write: %s (%s)\n", st.cfg.oversPageFileName, strerror(errno));
    failing = !written;
}

std::string oversPageShows(const Station &st) {
    long long hz = 0;
    std::string sideband;
    stationTuning(hz, sideband);
    return std::to_string(st.over.state) + " " + std::to_string(spectrogramsMade()) + " " + tuningText(hz, sideband);
}
