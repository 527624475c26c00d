// The over log: one CSV line per over, appended to a file the operator
// names, so that who used the station and how they sounded can be read
// later.
#pragma once

struct Station;

// The header line written when the file is new or empty.
extern const char overLogHeader[];

// The over's SNR as logged and spotted: an answered over's is its report's,
// any other's the same measure taken over all of it.
float overSnr(const Station &st, bool answered);

// Appends the line of the over that has just ended.
void logOver(Station &st, bool answered);
