// Over log lines.
#include "control/overlog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "control/globals.h"
#include "control/station.h"
#include "modem/overfigures.h"
#include "modem/textchannel.h"
#include "net/atomicfile.h"

// Appends a CSV line for each over, marks the lines whose recordings were removed, and turns the
// log back into over records. All three rely on one column order: logOver writes it,
// recordingField walks to the recording by position and loadOverHistory indexes the same
// positions, so a new column belongs at the end. Text from the air is quoted by writeQuoted and
// unquoted by csvFields. The header already in the file decides whether a line carries a callsign.
const char overLogHeader[] = "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording,callsign\n";
// A log begun before callsigns were decoded keeps its columns: a line must
// match the header it is read with.
static const char olderOverLogHeader[] = "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording\n";

// The match includes the newline, so a longer header that merely starts the same way is not taken
// for the older one.
static bool hasOlderHeader(FILE *f) {
    char first[sizeof overLogHeader + 1] = "";
    rewind(f);
    const bool older = fgets(first, sizeof first, f) != nullptr && strcmp(first, olderOverLogHeader) == 0;
    // C requires a reposition between reading an update stream and writing to it, and logOver
    // writes next.
    fseek(f, 0, SEEK_END);
    return older;
}

// Text from the air between double quotes, quotes doubled and control
// characters left out, so that no caller can break a line or a field.
static void writeQuoted(FILE *f, const char *text) {
    fputc('"', f);
    for (const char *p = text; *p; p++) {
        // Unsigned, so that bytes from 0x80 up, such as UTF-8 text, do not compare as negative and
        // get dropped as control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') fputs("\"\"", f);
        else if (c >= 0x20 && c != 0x7f) fputc(c, f);
    }
    fputc('"', f);
}

// An over without a single SNR frame gives 0.0 rather than a division by zero.
float overSnr(const Station &st, bool answered) {
    const Modem &m = *st.owner;
    if (answered) return snr_sample;
    return m.snrFrames > 0 ? static_cast<float>(m.snrSum / m.snrFrames) : 0.0f;
}

void logOver(Station &st, bool answered) {
    const char *path = st.cfg.overLogFileName;
    struct stat info {};
    // Asked before fopen, because "a+" creates a missing file and the answer would be lost.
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
    // The duration is passes times the length of one: 250 passes at a dT of 0.04 log as 10.00.
    fprintf(f, "%s,%s,%.2f,%.1f,%.3f,", start, modeName(m.mode), st.overPasses * st.dT, snr, ber);
    writeQuoted(f, lastRxMessage);
    fprintf(f, ",%d,%d,%s", answered ? 1 : 0, answered ? 1 : 0, st.haveRecording ? st.recordingBase : "");
    if (withCallsign) {
        fputc(',', f);
        writeQuoted(f, rxCallsign);
    }
    fputc('\n', f);
    // The writes above are buffered and unchecked, so an error such as a full disk may first show
    // when fclose flushes them.
    if (fclose(f) != 0) fprintf(stderr, "Couldn't write: %s (%s)\n", path, strerror(errno));
}

// The recording column of one CSV line, by position: quoted fields (the
// text from the air) may hold commas and doubled quotes.
static constexpr int recordingColumn = 8;

// Finds the recording's range [begin, end) in the raw line, leaving the quoting around it
// untouched. False when the line has too few columns.
static bool recordingField(const std::string &line, size_t &begin, size_t &end) {
    int field = 0;
    size_t i = 0;
    while (field < recordingColumn) {
        if (i < line.size() && line[i] == '"') {
            for (i++; i < line.size(); i++) {
                // A quote ends the field unless another follows; a doubled one is skipped as a
                // pair. In "a,""b""",1 the comma after a is passed over and the one before 1 ends
                // the field.
                if (line[i] == '"' && (i + 1 >= line.size() || line[i + 1] != '"')) break;
                if (line[i] == '"') i++;
            }
            i++;
        } else {
            while (i < line.size() && line[i] != ',') i++;
        }
        if (i >= line.size() || line[i] != ',') return false;
        i++;
        field++;
    }
    begin = i;
    // In a line without a callsign the recording is the last field and runs to the end.
    end = line.find(',', i);
    if (end == std::string::npos) end = line.size();
    return true;
}

// Rewrites the log only if a line matched. A line already marked no longer equals its stamp, so a
// second call does not mark it twice.
void markRemovedInOverLog(const char *path, const std::vector<std::string> &stamps) {
    std::ifstream in(path);
    if (!in) return;
    std::vector<std::string> lines;
    bool changed = false;
    for (std::string line; std::getline(in, line);) {
        size_t begin = 0, end = 0;
        if (recordingField(line, begin, end) &&
            std::find(stamps.begin(), stamps.end(), line.substr(begin, end - begin)) != stamps.end()) {
            // Inserted at the field's end, so a callsign after it stays in its own column.
            line.insert(end, " (removed)");
            changed = true;
        }
        lines.push_back(line);
    }
    if (!changed) return;
    if (!replaceFile(path, [&](FILE *f) {
            for (const std::string &line : lines) fprintf(f, "%s\n", line.c_str());
        }))
        fprintf(stderr, "Couldn't write: %s (%s)\n", path, strerror(errno));
}

// One CSV line's fields, quotes undone.
static std::vector<std::string> csvFields(const std::string &line) {
    // Starts with one field, so an empty line yields one empty string and n separating commas
    // yield n + 1 fields.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') fields.back() += line[++i];
            else if (c == '"') quoted = false;
            else fields.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

void loadOverHistory(Station &st) {
    std::ifstream in(st.cfg.overLogFileName);
    if (!in) return;
    static const char removedMark[] = " (removed)";
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = csvFields(line);
        struct tm local {};
        // strptime leaves this unset; -1 lets mktime work out whether summer time applied to the
        // logged local time.
        local.tm_isdst = -1;
        // This also skips the header, whose first field is no date.
        if (f.size() < 9 || strptime(f[0].c_str(), "%F %T", &local) == nullptr) continue;
        OverRecord r;
        r.start = mktime(&local);
        r.mode = modeNumber(f[1].c_str());
        if (r.mode < 0) continue;
        r.seconds = strtof(f[2].c_str(), nullptr);
        r.snr = strtof(f[3].c_str(), nullptr);
        r.ber = strtof(f[4].c_str(), nullptr);
        snprintf(r.text, sizeof r.text, "%s", f[5].c_str());
        r.triggered = f[6] == "1";
        r.answered = f[7] == "1";
        std::string recording = f[8];
        const size_t mark = recording.find(removedMark);
        r.removed = mark != std::string::npos;
        if (r.removed) recording.erase(mark);
        snprintf(r.recording, sizeof r.recording, "%s", recording.c_str());
        if (f.size() > 9) snprintf(r.callsign, sizeof r.callsign, "%s", f[9].c_str());
        // A recording can vanish without its line being marked, so the decoded speech file is
        // looked for as well.
        if (r.recording[0] && !r.removed) {
            const std::string speech = std::string(st.cfg.waveFileWritePath) + "/" + r.recording + "_decoded_speech.wav";
            struct stat info {};
            r.removed = stat(speech.c_str(), &info) != 0;
        }
        addOverRecord(st, r);
    }
}
