// The over log: one CSV line per over, appended to a file the operator
// names, so that who used the station and how they sounded can be read
// later.
#pragma once

#include <string>
#include <vector>

struct Station;

// The header line written when the file is new or empty.
extern const char overLogHeader[];

// The over's SNR and BER as logged, spotted and shown: an answered over's
// are its report's, any other's the same measures taken over all of it.
float overSnr(const Station &st, bool answered);
float overBerFigure(const Station &st, bool answered);
// The mean SNR over all the over's signal frames, answered or not.
float overWholeSnr(const Station &st);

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
