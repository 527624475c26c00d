// The station's facts at the top of its pages, and what both pages share.
#include "outputs/pagefacts.h"

#include <libgen.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/globals.h"
#include "modem/textchannel.h"
#include "outputs/spots.h"
#include "station.h"

void writeHtml(FILE *page, const char *text) {
    for (const char *p = text; *p; p++) {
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

// Sizes in px throughout: a phone shows them as they are once the viewport
// is the screen's, and 14 px is the least that reads without zooming.
const char pageStyle[] =
    "body{font-family:sans-serif;font-size:16px;line-height:1.4;margin:0 auto;padding:8px 10px;"
    "max-width:1100px;color:#222}"
    "h1{font-size:22px;margin:4px 0}h2{font-size:18px;margin:16px 0 6px}"
    ".tune{font-size:18px;margin:0 0 6px}"
    "dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px;margin:6px 0}"
    "dl.facts dt{font-weight:bold}dl.facts dd{margin:0;overflow-wrap:anywhere}"
    "nav{margin:8px 0}nav a{display:inline-block;padding:6px 0;font-size:16px}"
    ".gone{color:#666;font-style:italic}.call{font-weight:bold}";

void writePageHead(FILE *page, const Station &st, const char *title) {
    fputs("<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>", page);
    writeHtml(page, st.cfg.callsign);
    fputs(": ", page);
    writeHtml(page, title);
    fputs("</title>\n", page);
}

PageLinks &fileLinks() {
    static PageLinks links;
    return links;
}

const PageLinks &servedLinks() {
    static const PageLinks links{"/", "/overs.html", "/recordings/"};
    return links;
}

void placePagesForEachOther(const char *statusPath, const char *oversPath) {
    if (statusPath[0] == '\0' || oversPath[0] == '\0') return;
    fileLinks().overs = relativeUrl(statusPath, oversPath);
    fileLinks().status = relativeUrl(oversPath, statusPath);
}

std::string tuningText(long long hz, const std::string &sideband) {
    if (hz <= 0) return "";
    char text[48];
    snprintf(text, sizeof text, "%lld.%06lld MHz", hz / 1000000, hz % 1000000);
    std::string out = text;
    if (!sideband.empty()) out += " " + sideband;
    return out;
}

namespace {

// The modes the station hears, its transmit mode first.
std::string modesText(const Station &st) {
    std::string out;
    for (const Modem &m : st.modems.all) {
        if (!out.empty()) out += ", ";
        out += modeName(m.mode);
    }
    return out;
}

void fact(FILE *page, const char *name, const char *value) {
    fprintf(page, "<dt>%s</dt><dd>", name);
    writeHtml(page, value);
    fputs("</dd>\n", page);
}

// The caller of the last over heard, with when and how it sounded.
void writeLastCaller(FILE *page, const Station &st) {
    fputs("<dt>Last caller</dt><dd>", page);
    if (st.outputs.overs.empty()) {
        fputs("<span class=\"gone\">none heard since the start</span></dd>\n", page);
        return;
    }
    const OverRecord &r = st.outputs.overs.back();
    if (r.callsign[0]) {
        fputs("<span class=\"call\">", page);
        writeHtml(page, r.callsign);
        fputs("</span>", page);
    } else {
        // no callsign: the text it sent, which often names one
        fputs("&ldquo;", page);
        writeHtml(page, r.text);
        fputs("&rdquo;", page);
    }
    struct tm local {};
    localtime_r(&r.start, &local);
    char when[16];
    strftime(when, sizeof when, "%H:%M", &local);
    fprintf(page, ", %s, %s", when, modeName(r.mode));
    if (!std::isnan(r.snr)) fprintf(page, ", SNR %.1f dB", static_cast<double>(r.snr));
    fprintf(page, "%s</dd>\n", r.answered ? ", answered" : "");
}

}  // namespace

void writeStationFacts(FILE *page, const Station &st, const PageLinks &links, Page which) {
    fputs("<h1>", page);
    writeHtml(page, st.cfg.callsign[0] ? st.cfg.callsign : "Kestrel");
    fputs("</h1>\n<p class=\"tune\">", page);
    long long hz = 0;
    std::string sideband;
    stationTuning(hz, sideband);
    const std::string tuning = tuningText(hz, sideband);
    if (tuning.empty()) fputs("<span class=\"gone\">frequency not known</span>", page);
    else writeHtml(page, tuning.c_str());
    fputs(" &middot; FreeDV ", page);
    writeHtml(page, modesText(st).c_str());
    fputs("</p>\n<dl class=\"facts\">\n", page);
    fact(page, "State", state_str[st.over.state]);
    // The over under way: its caller and its text so far, the last message
    // received whole rather than the buffer the modem is writing into.
    if (st.over.state != SRX_IDLE && st.over.state != STX && st.modems.owner != nullptr) {
        char call[callsignSize];
        callerCallsign(st.modems.owner->text, st.cfg.callsign, call, sizeof call);
        if (call[0]) fact(page, "Calling", call);
        fact(page, "Text heard", overText(st.modems.owner->text));
        if (st.over.sync) {
            char snr[24];
            snprintf(snr, sizeof snr, "%.1f dB", static_cast<double>(snr_est));
            fact(page, "SNR", snr);
        }
    }
    writeLastCaller(page, st);
    fputs("</dl>\n", page);
    const std::string &other = which == Page::status ? links.overs : links.status;
    if (other.empty()) return;
    fputs("<nav>", page);
    if (which == Page::status) {
        fputs("<a href=\"", page);
        writeHtml(page, links.overs.c_str());
        fputs("\">Overs heard, their recordings and SNR &rarr;</a>", page);
    } else {
        fputs("<a href=\"", page);
        writeHtml(page, links.status.c_str());
        fputs("\">&larr; Live status</a>", page);
    }
    fputs("</nav>\n", page);
}

std::vector<std::string> pathComponents(const char *path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char *p = path;; p++) {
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

std::string urlPart(const std::string &part) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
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

std::string relativeUrl(const char *from, const char *to) {
    char fromCopy[PATH_MAX], toDirCopy[PATH_MAX], toBaseCopy[PATH_MAX];
    snprintf(fromCopy, sizeof fromCopy, "%s", from);
    snprintf(toDirCopy, sizeof toDirCopy, "%s", to);
    snprintf(toBaseCopy, sizeof toBaseCopy, "%s", to);
    char fromDir[PATH_MAX], toDir[PATH_MAX];
    if (realpath(dirname(fromCopy), fromDir) == nullptr || realpath(dirname(toDirCopy), toDir) == nullptr)
        return "";
    const std::vector<std::string> a = pathComponents(fromDir), b = pathComponents(toDir);
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) common++;
    std::string url;
    for (size_t i = common; i < a.size(); i++) url += "../";
    for (size_t i = common; i < b.size(); i++) url += urlPart(b[i]) + "/";
    return url + urlPart(basename(toBaseCopy));
}
