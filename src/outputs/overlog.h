// The over log: one CSV line per over, appended to a file the operator
// names, so that who used the station and how they sounded can be read
// later.
#pragma once

#include <string>
#include <vector>

struct Station;

// The header line written when the file is new or empty.
extern const char overLogHeader[];

// Appends the line of the over that has just ended.
void logOver(Station &st, bool answered);

// The overs of the log, oldest first, into the station's history: the
// operator's page shows the overs of before a restart too. A recording no
// longer beside the others counts as removed.
void loadOverHistory(Station &st);

// The recordings of these overs (their time stamps) were removed: their
// lines' recording column becomes "STAMP (removed)". The log is replaced
// whole, never left half written.
void markRemovedInOverLog(const char *path, const std::vector<std::string> &stamps);
