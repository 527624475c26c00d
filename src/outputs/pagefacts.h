// What both of the station's pages show at their top: the station's
// callsign, frequency and modes, its state and its last caller, and the link
// to the other page; and the pieces both are written with (escaping, the
// shared style, links between files).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct Station;

// Where each page finds the other and the recordings: relative URLs.
struct PageLinks {
    std::string status;
    std::string overs;
    // Empty when beside the operator's page, else ending in a slash.
    std::string recordings;
};

enum class Page { status, overs };

// The links of the pages written to files (set at start-up from where the
// files are), and of the pages the station serves itself.
PageLinks &fileLinks();
const PageLinks &servedLinks();
// Sets the files' links to each other; a page without the other has none.
void placePagesForEachOther(const char *statusPath, const char *oversPath);

// Text from the air, and anything else, as HTML text or attribute value;
// control characters (a carriage return among them) are left out.
void writeHtml(FILE *page, const char *text);
// The style both pages share: narrow screens first, no fixed widths.
extern const char pageStyle[];
// The head's common part: charset, viewport and the title, which starts with
// the callsign.
void writePageHead(FILE *page, const Station &st, const char *title);
// The heading, the facts and the link to the other page.
void writeStationFacts(FILE *page, const Station &st, const PageLinks &links, Page which);
// "14.236000 MHz USB", or "" while the station's frequency is unknown.
std::string tuningText(long long hz, const std::string &sideband);
// The URL of the file `to` from a page in the file `from` (neither need
// exist, their directories must); "" when a directory cannot be found.
std::string relativeUrl(const char *from, const char *to);
// The components of an absolute path.
std::vector<std::string> pathComponents(const char *path);
// One path component percent-encoded for a URL.
std::string urlPart(const std::string &part);
