// An over that has ended, in every record and output that keeps or tells
// of it.
#include "outputs/overend.h"

#include "outputs/overhistory.h"
#include "outputs/overlog.h"
#include "outputs/overspage.h"
#include "outputs/recordingbudget.h"
#include "station.h"

void recordOverEnd(Station &st, bool answered) {
    if (st.cfg.overLogFileName[0]) logOver(st, answered);
    rememberOver(st, answered);
    // The budget may remove the oldest recordings: the page, made last,
    // links only what is there.
    keepRecordingsInBudget(st);
    if (st.cfg.oversPageFileName[0]) updateOversPage(st);
}
