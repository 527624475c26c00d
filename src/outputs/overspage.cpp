// The operator's page and its SNR plot.
#include "outputs/overspage.h"

#include <libgen.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "station.h"
#include "base/atomicfile.h"

// The recordings' directory as the page reaches it: empty when beside it,
// else a relative path ending in a slash, each byte outside a URL's plain
// ones percent-encoded.
static std::string recordingsFromPage;

namespace {

// Text from the air, and anything else, as HTML text or attribute value.
void writeHtml(FILE *page, const char *text) {
    // Both quote marks are escaped, so the result fits an attribute as well as element text.
    // Control bytes, tab and newline included, and DEL are dropped; bytes from 0x80 up pass
    // unchanged, as the page declares itself UTF-8.
    for (const char *p = text; *p; p++) {
        // Where char is signed, a UTF-8 byte would be negative, fail the test against 0x20 and be
        // lost.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '&': fputs("&amp;", page); break;
        case '<': fputs("&lt;", page); break;
        case '>': fputs("&gt;", page); break;
        case '"': fputs("&quot;", page); break;
        case '\'': fputs("&#39;", page); break;
        default:
            if (c >= 0x20 && c != 0x7f) fputc(c, page);
            break;
        }
    }
}

// Local date and time, or with clockOnly the hour and minute.
void localTime(time_t t, bool clockOnly, char *out, size_t size) {
    struct tm local {};
    localtime_r(&t, &local);
    // The long form takes 20 bytes with its terminator for a four-digit year, the short one 6; a
    // caller's buffer must hold that, as strftime leaves its contents undefined when they do not
    // fit.
    strftime(out, size, clockOnly ? "%H:%M" : "%F %T", &local);
}

const char style[] =
    "body{font-family:sans-serif;margin:1em;color:#222}"
    "table{border-collapse:collapse;font-size:14px}"
    "th,td{border:1px solid #bbb;padding:3px 6px;text-align:left;vertical-align:middle}"
    "th{background:#e4e8ee}tr:nth-child(even) td{background:#f6f7f9}"
    "td.num{text-align:right}audio{height:28px;width:220px}"
    ".call{font-weight:bold}.gone{color:#777;font-style:italic}"
    "svg text{font-size:12px;fill:#222}";

// Plot geometry: the area inside the axes.
constexpr int plotWidth = 900, plotHeight = 260, left = 60, right = 20, top = 20, bottom = 50;
// 900 - 60 - 20 = 820 wide and 260 - 20 - 50 = 190 high.
constexpr int innerWidth = plotWidth - left - right, innerHeight = plotHeight - top - bottom;
const char answeredColour[] = "#008f00", unansweredColour[] = "#d00000";

// Goes over the records twice: first to find the SNR scale, then, with axes and grid already
// written, to draw the circles on top of them.
void writePlot(FILE *page, const Station &st, time_t now) {
    const time_t from = now - plotSeconds;
    // The scale spans at least -5 to 20 dB, so an empty plot still has axes and yOf never divides
    // by zero.
    float lowest = -5.0f, highest = 20.0f;
    for (const OverRecord &r : st.overs) {
        if (r.start < from || !snrPlottable(r.snr)) continue;
        lowest = std::min(lowest, r.snr);
        highest = std::max(highest, r.snr);
    }
    // Rounded outwards to multiples of 5: a lowest of -7.2 gives floor(-1.44) = -2, so -10. The
    // cast alone would cut towards zero and give -5, leaving the point below the axis.
    const int low = static_cast<int>(std::floor(lowest / 5.0f)) * 5;
    const int high = static_cast<int>(std::ceil(highest / 5.0f)) * 5;
    // SVG's y grows downwards, hence high - snr: on a scale of -5 to 20, 10 dB lies at 20 + 190 *
    // 10 / 25 = 96.
    auto yOf = [&](float snr) { return top + innerHeight * (high - snr) / static_cast<float>(high - low); };
    // The start of the window falls on the left axis, its middle at 60 + 820 / 2 = 470 and now on
    // the right edge.
    auto xOf = [&](time_t t) { return left + innerWidth * static_cast<float>(t - from) / plotSeconds; };

    fprintf(page, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" role=\"img\" "
                  "aria-label=\"SNR of each over of the last 24 hours\">\n", plotWidth, plotHeight);
    fprintf(page, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#fbfbfd\" stroke=\"#444\"/>\n", left,
            top, innerWidth, innerHeight);
    // Both ends are multiples of 5, so the first and last grid lines fall on the frame's edges.
    for (int snr = low; snr <= high; snr += 5) {
        const float y = yOf(static_cast<float>(snr));
        fprintf(page, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>", left, y,
                left + innerWidth, y);
        fprintf(page, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#444\"/>", left - 5, y, left, y);
        // A text's y is its baseline; 4 lower puts the middle of the digits about level with the
        // grid line.
        fprintf(page, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%d</text>\n", left - 8, y + 4, snr);
    }
    // A tick every 3 hours, on the local clock's hours.
    struct tm local {};
    localtime_r(&from, &local);
    local.tm_min = local.tm_sec = 0;
    // The next multiple of 3 after the window's start: 13:40 gives (13 / 3 + 1) * 3 = 15:00. From
    // 21:00 on it gives 24, which mktime turns into 0:00 of the next day.
    local.tm_hour = (local.tm_hour / 3 + 1) * 3;
    // Has mktime work out whether summer time holds at the new hour, which may differ from the
    // window's start.
    local.tm_isdst = -1;
    for (time_t t = mktime(&local); t <= now; t += 3 * 3600) {
        const float x = xOf(t);
        char label[8];
        localTime(t, true, label, sizeof label);
        fprintf(page, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#444\"/>", x, top + innerHeight,
                x, top + innerHeight + 5);
        fprintf(page, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, top + innerHeight + 18,
                label);
    }
    fprintf(page, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">local time (the last 24 hours)</text>\n",
            left + innerWidth / 2, plotHeight - 8);
    fprintf(page, "<text transform=\"translate(16 %d) rotate(-90)\" text-anchor=\"middle\">SNR (dB)</text>\n",
            top + innerHeight / 2);
    // Answered overs as filled discs, the others as rings.
    for (const OverRecord &r : st.overs) {
        // This must stay the same test as in the scale's pass: an over drawn here but not measured
        // there could land outside the axes.
        if (r.start < from || !snrPlottable(r.snr)) continue;
        const char *colour = r.answered ? answeredColour : unansweredColour;
        fprintf(page, "<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"5\" fill=\"%s\" stroke=\"%s\" "
                      "stroke-width=\"2\"/>\n", r.answered ? "answered" : "unanswered", xOf(r.start), yOf(r.snr),
                r.answered ? colour : "none", colour);
    }
    fputs("</svg>\n", page);
    // The legend's ring has radius 4 because half of its stroke lies outside it: 4 + 1 = 5, the
    // size of the disc.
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

// One record gives two cells, told apart by the suffix that completes the file's name.
void writePlayer(FILE *page, const OverRecord &r, const char *suffix) {
    fputs("<td>", page);
    // Tested before the removed flag, so an over without a recording is never shown as removed.
    if (r.recording[0] == '\0') {
        fputs("<span class=\"gone\">not recorded</span>", page);
    } else if (r.removed) {
        fputs("<span class=\"gone\">removed</span>", page);
    } else {
        // The stamp is the station's own (digits and dashes), after the
        // recordings' directory as seen from the page.
        fputs("<audio controls preload=\"none\" src=\"", page);
        // Already percent-encoded, which writeHtml leaves as it is. When empty, the browser looks
        // for the file beside the page.
        writeHtml(page, recordingsFromPage.c_str());
        writeHtml(page, r.recording);
        fprintf(page, "%s\"></audio>", suffix);
    }
    fputs("</td>", page);
}

void writeTable(FILE *page, const Station &st) {
    fputs("<table>\n<tr><th>Start</th><th>Mode</th><th>Length</th><th>Caller (or the last text heard)</th>"
          "<th>SNR</th><th>BER</th><th>Triggered</th><th>Answered</th><th>Decoded speech</th>"
          "<th>Received signal</th></tr>\n", page);
    int shown = 0;
    // Walks from the back, so newest first holds as long as new overs are appended to st.overs.
    // Fewer records than pageOvers simply give a shorter table.
    for (auto it = st.overs.rbegin(); it != st.overs.rend() && shown < pageOvers; ++it, ++shown) {
        const OverRecord &r = *it;
        char start[32];
        localTime(r.start, false, start, sizeof start);
        fprintf(page, "<tr><td>%s</td><td>%s</td><td class=\"num\">", start, modeName(r.mode));
        writeFigure(page, r.seconds, 1, " s");
        fputs("</td><td>", page);
        // Without a callsign the cell falls back on the text heard; both come from the air, so
        // both go through writeHtml.
        if (r.callsign[0]) {
            fputs("<span class=\"call\">", page);
            writeHtml(page, r.callsign);
            fputs("</span>", page);
        } else {
            writeHtml(page, r.text);
        }
        // Each branch closes the caller's cell and opens its own, since only an answered over
        // carries a title. The figure inside that attribute needs no escaping: writeFigure gives a
        // number with its unit, or a question mark.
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
        writePlayer(page, r, "_decoded_speech.wav");
        writePlayer(page, r, "_from_radio.wav");
        fputs("</tr>\n", page);
    }
    fputs("</table>\n<p>An answered over's SNR is the one its report gave, measured up to the trigger; "
          "the whole over's is in the over log.</p>\n", page);
}

// Path components of an absolute path.
std::vector<std::string> components(const char *path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char *p = path;; p++) {
        // The terminator counts as a separator too, so the last component is stored before the
        // loop ends. Empty parts are skipped: a doubled or trailing slash adds nothing, and the
        // root alone gives an empty list.
        if (*p == '/' || *p == '\0') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
            if (*p == '\0') break;
        } else {
            part += *p;
        }
    }
    return parts;
}

// Takes one component at a time, as a slash would be encoded too. A space becomes %20, and a
// two-byte UTF-8 letter such as C3 A9 becomes %C3%A9.
std::string urlPart(const std::string &part) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum must not be given a negative char and the shift has to yield an
    // index from 0 to 15.
    for (unsigned char c : part) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

bool placeRecordingsForPage(const char *pagePath, const char *recordingsDir) {
    // Cleared first, so a failure below leaves the players with the bare file name and not an
    // earlier call's path.
    recordingsFromPage.clear();
    char pageCopy[PATH_MAX];
    // dirname may change the string it is given, so it gets a copy.
    snprintf(pageCopy, sizeof pageCopy, "%s", pagePath);
    char pageDir[PATH_MAX], recDir[PATH_MAX];
    // Resolving both to absolute paths without links makes them comparable component by component.
    // Both directories must exist already; the page itself need not, as only its directory is
    // looked up.
    if (realpath(dirname(pageCopy), pageDir) == nullptr ||
        realpath(recordingsDir[0] ? recordingsDir : ".", recDir) == nullptr) {
        fprintf(stderr, "Operator's page: players name the recording file alone (%s or %s not found)\n", pagePath,
                recordingsDir);
        return false;
    }
    const std::vector<std::string> from = components(pageDir), to = components(recDir);
    size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) common++;
    // One step up for each page component past the common ones, then down to the recordings: from
    // /srv/www/radio to /srv/data/my wav, one is common, giving ../../data/my%20wav/. The same
    // directory gives an empty path.
    for (size_t i = common; i < from.size(); i++) recordingsFromPage += "../";
    for (size_t i = common; i < to.size(); i++) recordingsFromPage += urlPart(to[i]) + "/";
    if (common < from.size())
        fprintf(stderr, "Operator's page: players reach the recordings at %s, outside the page's directory: "
                        "a web server must serve both\n", recordingsFromPage.c_str());
    return true;
}

// The heading's time and the plot's window both come from the one now passed in, so they agree.
void writeOversPage(FILE *page, const Station &st, time_t now) {
    char written[32];
    localTime(now, false, written, sizeof written);
    fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>", page);
    writeHtml(page, st.cfg.callsign);
    fprintf(page, ": overs heard</title>\n<style>%s</style>\n</head>\n<body>\n<h1>", style);
    writeHtml(page, st.cfg.callsign);
    fprintf(page, ": overs heard</h1>\n<p>Written %s, local time, at the end of the last over.</p>\n"
                  "<h2>SNR of each over, the last 24 hours</h2>\n", written);
    writePlot(page, st, now);
    fprintf(page, "<h2>The last %d overs, newest first</h2>\n", pageOvers);
    writeTable(page, st);
    fputs("</body>\n</html>\n", page);
}

void updateOversPage(const Station &st) {
    const time_t now = time(nullptr);
    // A failure is only reported on stderr; the next call writes the whole page anew from the
    // station's records.
    if (!replaceFile(st.cfg.oversPageFileName, [&](FILE *page) { writeOversPage(page, st, now); }))
        fprintf(stderr, "Couldn't write: %s (%s)\n", st.cfg.oversPageFileName, strerror(errno));
}
