// An over that has ended, in every record and output that keeps or tells
// of it: the over log, the history, the recording budget and the operator's page.
#pragma once

struct Station;

// `answered`: the over is about to be answered (its report's figures are set).
void recordOverEnd(Station &st, bool answered);
