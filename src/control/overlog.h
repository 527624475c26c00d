// The over log: one CSV line per over, appended to a file the operator
// names, so that who used the station and how they sounded can be read
// later.
#pragma once

struct Station;

// The header line written when the file is new or empty.
extern const char overLogHeader[];

// Appends the line of the over that has just ended.
void logOver(Station &st, bool answered);
