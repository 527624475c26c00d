// Once-a-second status outputs: the console line, the HTML status page and
// the alive indicator.
#pragma once

#include <cstdio>

struct Station;

void updateStatusOutputs(Station &st);
// The page's one status line, with the text message's markup characters as
// entities.
void writeStatusPage(FILE *page, const Station &st, const char *timeStr);
