// Over log lines.
#include "control/overlog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "control/globals.h"
#include "control/station.h"
#include "modem/overfigures.h"
#include "modem/textchannel.h"

const char overLogHeader[] = "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording,callsign\n";
// A log begun before callsigns were decoded keeps its columns: a line must
// match the header it is read with.
static const char olderOverLogHeader[] = "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording\n";

static bool hasOlderHeader(FILE *f) {
    char first[sizeof overLogHeader + 1] = "";
    rewind(f);
    const bool older = fgets(first, sizeof first, f) != nullptr && strcmp(first, olderOverLogHeader) == 0;
    fseek(f, 0, SEEK_END);
    return older;
}

// Text from the air between double quotes, quotes doubled and control
// characters left out, so that no caller can break a line or a field.
static void writeQuoted(FILE *f, const char *text) {
    fputc('"', f);
    for (const char *p = text; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') fputs("\"\"", f);
        else if (c >= 0x20 && c != 0x7f) fputc(c, f);
    }
    fputc('"', f);
}

float overSnr(const Station &st, bool answered) {
    const Modem &m = *st.owner;
    if (answered) return snr_sample;
    return m.snrFrames > 0 ? static_cast<float>(m.snrSum / m.snrFrames) : 0.0f;
}

void logOver(Station &st, bool answered) {
    const char *path = st.cfg.overLogFileName;
    struct stat info {};
    const bool fresh = stat(path, &info) != 0 || info.st_size == 0;
    FILE *f = fopen(path, "a+");
    if (f == nullptr) {
        fprintf(stderr, "Couldn't write: %s (%s)\n", path, strerror(errno));
        return;
    }
    if (fresh) fputs(overLogHeader, f);
    const bool withCallsign = fresh || !hasOlderHeader(f);
    char start[32];
    struct tm local {};
    localtime_r(&st.overStarted, &local);
    strftime(start, sizeof start, "%F %T", &local);
    const Modem &m = *st.owner;
    const float snr = overSnr(st, answered);
    // Like the SNR, the report's when answered.
    const float ber = answered ? st.ber : overBer(m);
    fprintf(f, "%s,%s,%.2f,%.1f,%.3f,", start, modeName(m.mode), st.overPasses * st.dT, snr, ber);
    writeQuoted(f, lastRxMessage);
    fprintf(f, ",%d,%d,%s", answered ? 1 : 0, answered ? 1 : 0, st.haveRecording ? st.recordingBase : "");
    if (withCallsign) {
        fputc(',', f);
        writeQuoted(f, rxCallsign);
    }
    fputc('\n', f);
    if (fclose(f) != 0) fprintf(stderr, "Couldn't write: %s (%s)\n", path, strerror(errno));
}
