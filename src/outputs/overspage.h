// The operator's page: the last 50 overs with who called, how they sounded
// and players for their recordings, and the SNR of every over of the last
// 24 hours plotted, under the station's facts. One self-contained HTML file,
// wherever the recordings: no external resource, served by any static web
// server, by the station's own or opened as a file; its one script reloads
// it while no recording plays.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

struct Station;
struct PageLinks;

void writeOversPage(FILE *page, const Station &st, time_t now, const PageLinks &links);
// With the links of the page written to its file.
void writeOversPage(FILE *page, const Station &st, time_t now);
// Finds the recordings' directory as a path relative to the page's, for its
// players; a line when either cannot be found (the players then name the
// file alone) or when the recordings lie outside the page's directory.
bool placeRecordingsForPage(const char *pagePath, const char *recordingsDir);
// Rewrites the --overspage file whole; a line when it cannot.
void updateOversPage(const Station &st);
// What the page shows that changes between overs (the state, the
// frequency): the page is written again when this differs.
std::string oversPageShows(const Station &st);
