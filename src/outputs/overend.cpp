// An over that has ended, in every record and output that keeps or tells
// of it.
#include "outputs/overend.h"

#include "outputs/overhistory.h"
#include "outputs/overlog.h"
#include "outputs/overspage.h"
#include "outputs/recordingbudget.h"
#include "outputs/spectrogram.h"
#include "outputs/webserver.h"
#include "station.h"

#include <string>

void recordOverEnd(Station &st, bool answered) {
    if (st.cfg.overLogFileName[0]) logOver(st, answered);
    rememberOver(st, answered);
    // The page's picture of the over, drawn by a thread of its own.
    if ((st.cfg.oversPageFileName[0] || webServerRunning()) && !st.outputs.overs.empty() &&
        st.outputs.overs.back().recording[0])
        requestSpectrogram(st.recordings.recFileFromRadioName, std::string(st.cfg.waveFileWritePath) + "/" +
                                                        st.outputs.overs.back().recording + spectrumSuffix);
    // The budget may remove the oldest recordings: the page, made last,
    // links only what is there.
    keepRecordingsInBudget(st);
    if (st.cfg.oversPageFileName[0] || webServerRunning()) updateOversPage(st);
}
