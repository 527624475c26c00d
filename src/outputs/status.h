// Once-a-second status outputs: the console line, the HTML status page and
// the alive indicator.
#pragma once

#include <cstdio>

struct Station;
struct PageLinks;

void updateStatusOutputs(Station &st);
// The status page: the station's facts for a reader on a phone, then its
// one status line, with the text message's markup characters as entities.
void writeStatusPage(FILE *page, const Station &st, const char *timeStr, const PageLinks &links);
// With the links of the page written to its file.
void writeStatusPage(FILE *page, const Station &st, const char *timeStr);
