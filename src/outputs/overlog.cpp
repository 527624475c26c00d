// Over log lines.
#include "outputs/overlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/globals.h"
#include "base/log.h"
#include "base/safeopen.h"
#include "outputs/overhistory.h"
#include "station.h"
#include "modem/textchannel.h"
#include "base/atomicfile.h"

const char overLogHeader[] =
    "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording,callsign,over_snr_db,report_snr_db\n";
// A log begun before callsigns were decoded, or before the over's and the
// report's SNR had columns of their own, keeps its columns: a line must
// match the header it is read with.
static const char olderOverLogHeaders[][sizeof overLogHeader] = {
    "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording\n",
    "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording,callsign\n",
};
static const char notRecorded[] = "not recorded";
static constexpr int overLogColumns = 12;

// The number of columns the file's header names.
static int headerColumns(FILE *f) {
    char first[sizeof overLogHeader + 1] = "";
    rewind(f);
    int columns = overLogColumns;
    if (fgets(first, sizeof first, f) != nullptr) {
        if (strcmp(first, olderOverLogHeaders[0]) == 0) columns = 9;
        if (strcmp(first, olderOverLogHeaders[1]) == 0) columns = 10;
    }
    fseek(f, 0, SEEK_END);
    return columns;
}

// A spreadsheet opening the log takes a field that begins with one of these
// as a formula (a caller's =HYPERLINK(...) becomes a live link); an
// apostrophe in front makes it text. A text that begins with an apostrophe
// gets one more, so that the reader can always take the first one away.
static bool spreadsheetWouldEvaluate(char first) { return first && strchr("=+-@'", first) != nullptr; }

// Text from the air between double quotes, quotes doubled and control
// characters left out, so that no caller can break a line or a field.
static void writeQuoted(FILE *f, const char *text) {
    std::string kept;
    for (const char *p = text; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) kept += static_cast<char>(c);
    }
    fputc('"', f);
    if (spreadsheetWouldEvaluate(kept[0])) fputc('\'', f);
    for (char c : kept) {
        if (c == '"') fputs("\"\"", f);
        else fputc(c, f);
    }
    fputc('"', f);
}

// A field from the air as the caller sent it: without the apostrophe
// writeQuoted put in front of it.
static std::string airText(const std::string &field) {
    return field.size() >= 2 && field[0] == '\'' && spreadsheetWouldEvaluate(field[1]) ? field.substr(1) : field;
}

// The stamp of the over's recordings; an over that was to be recorded but
// has no file to show for it says so instead of naming files that are not.
static const char *recordingField(const Station &st) {
    if (!st.over.haveRecording) return "";
    return st.recordings.recordingBase[0] ? st.recordings.recordingBase : notRecorded;
}

// What stops the log from being written, for its one line.
static const char *whyNotWritten(int err) { return err == EINVAL ? "not a regular file" : strerror(err); }

// The log is appended only as the regular file at its name: never through
// a link (a caller's text would land wherever it points), never a FIFO.
static FILE *openOverLog(const char *path, bool &fresh) {
    const int fd = openForAppending(path);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    fresh = info.st_size == 0;
    FILE *f = fdopen(fd, "a+");
    if (f == nullptr) close(fd);
    return f;
}

void logOver(Station &st, bool answered) {
    const char *path = st.cfg.overLogFileName;
    bool fresh = false;
    FILE *f = openOverLog(path, fresh);
    if (f == nullptr) {
        logLine(logError, "Couldn't write: %s (%s)\n", path, whyNotWritten(errno));
        return;
    }
    if (fresh) fputs(overLogHeader, f);
    const int columns = fresh ? overLogColumns : headerColumns(f);
    char start[32];
    struct tm local {};
    localtime_r(&st.over.overStarted, &local);
    strftime(start, sizeof start, "%F %T", &local);
    const Modem &m = *st.modems.owner;
    const float snr = overSnr(st, answered);
    const float ber = overBerFigure(st, answered);
    fprintf(f, "%s,%s,%.2f,%.1f,%.3f,", start, modeName(m.mode), st.over.overPasses * passDuration(st.modems), snr, ber);
    writeQuoted(f, m.text.last);
    fprintf(f, ",%d,%d,%s", answered ? 1 : 0, answered ? 1 : 0, recordingField(st));
    if (columns >= 10) {
        fputc(',', f);
        writeQuoted(f, isOwnCallsign(m.text.callsign, st.cfg.callsign) ? "" : m.text.callsign);
    }
    // The over's own SNR, and the report's for an answered over (the mean up
    // to its trigger), which snr_db gives for it.
    if (columns >= 12) {
        fprintf(f, ",%.1f,", overWholeSnr(st));
        if (answered) fprintf(f, "%.1f", snr_sample);
    }
    fputc('\n', f);
    if (fclose(f) != 0) logLine(logError, "Couldn't write: %s (%s)\n", path, strerror(errno));
}

// The fields of one CSV line as they stand in it, quotes and all: the text
// from the air stands quoted, and may hold commas and doubled quotes.
struct FieldSpan {
    size_t begin, end;
};

static std::vector<FieldSpan> csvSpans(const std::string &line) {
    std::vector<FieldSpan> spans;
    size_t begin = 0;
    bool quoted = false;
    for (size_t i = 0; i <= line.size(); i++) {
        if (i < line.size() && line[i] == '"') quoted = !quoted;  // a doubled quote flips twice
        else if (i == line.size() || (line[i] == ',' && !quoted)) {
            spans.push_back({begin, i});
            begin = i + 1;
        }
    }
    return spans;
}

// Inside quotes a doubled quote is one; the empty field "" is empty.
static std::string unquoted(const std::string &line, FieldSpan span) {
    std::string text;
    bool quoted = false;
    for (size_t i = span.begin; i < span.end; i++) {
        if (line[i] != '"') text += line[i];
        else if (quoted && i + 1 < span.end && line[i + 1] == '"') text += line[++i];
        else quoted = !quoted;
    }
    return text;
}

static constexpr size_t recordingColumn = 8;

// The lines of the log, read from the regular file at its name (never
// through a link, never waiting on a FIFO); false when there is none.
static bool readOverLog(const char *path, std::vector<std::string> &lines, struct stat *info = nullptr) {
    const int fd = openRegularNoFollow(path);
    if (fd < 0) return false;
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return false;
    }
    if (info != nullptr) fstat(fd, info);
    std::string line;
    for (int c; (c = fgetc(f)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    fclose(f);
    return true;
}

void markRemovedInOverLog(const char *path, const std::vector<std::string> &stamps) {
    std::vector<std::string> read;
    struct stat info {};
    if (!readOverLog(path, read, &info)) {
        if (errno != ENOENT) logLine(logError, "Couldn't write: %s (%s)\n", path, whyNotWritten(errno));
        return;
    }
    std::vector<std::string> lines;
    bool changed = false;
    for (std::string line : read) {
        const std::vector<FieldSpan> spans = csvSpans(line);
        if (spans.size() > recordingColumn) {
            const FieldSpan at = spans[recordingColumn];
            if (std::find(stamps.begin(), stamps.end(), line.substr(at.begin, at.end - at.begin)) != stamps.end()) {
                line.insert(at.end, " (removed)");
                changed = true;
            }
        }
        lines.push_back(line);
    }
    if (!changed) return;
    // The rewrite keeps the log's mode and owner, or is not done.
    if (!replaceFileKeepingOwner(path, info, [&](FILE *f) {
            for (const std::string &line : lines) fprintf(f, "%s\n", line.c_str());
        }))
        logLine(logError, "Couldn't write: %s (%s)\n", path, strerror(errno));
}

// A figure of the log, NaN unless it is a number within the range.
static float figureRead(const std::string &field, float lowest, float highest) {
    char *end = nullptr;
    const float value = strtof(field.c_str(), &end);
    if (end == field.c_str() || *end != '\0' || !std::isfinite(value) || value < lowest || value > highest)
        return NAN;
    return value;
}

// One CSV line's fields, quotes undone.
static std::vector<std::string> csvFields(const std::string &line) {
    std::vector<std::string> fields;
    for (FieldSpan span : csvSpans(line)) fields.push_back(unquoted(line, span));
    return fields;
}

void loadOverHistory(Station &st) {
    std::vector<std::string> lines;
    if (!readOverLog(st.cfg.overLogFileName, lines)) return;
    static const char removedMark[] = " (removed)";
    for (const std::string &line : lines) {
        const std::vector<std::string> f = csvFields(line);
        struct tm local {};
        local.tm_isdst = -1;
        if (f.size() < 9 || strptime(f[0].c_str(), "%F %T", &local) == nullptr) continue;
        OverRecord r;
        r.start = mktime(&local);
        r.mode = modeNumber(f[1].c_str());
        if (r.mode < 0) continue;
        r.seconds = figureRead(f[2], 0.0f, longestOverSeconds);
        r.snr = figureRead(f[3], lowestSnr, highestSnr);
        r.ber = figureRead(f[4], 0.0f, 1.0f);
        snprintf(r.text, sizeof r.text, "%s", airText(f[5]).c_str());
        r.triggered = f[6] == "1";
        r.answered = f[7] == "1";
        std::string recording = f[8] == notRecorded ? "" : f[8];
        const size_t mark = recording.find(removedMark);
        r.removed = mark != std::string::npos;
        if (r.removed) recording.erase(mark);
        snprintf(r.recording, sizeof r.recording, "%s", recording.c_str());
        if (f.size() > 9) snprintf(r.callsign, sizeof r.callsign, "%s", airText(f[9]).c_str());
        r.overSnr = f.size() > 10 && !f[10].empty() ? figureRead(f[10], lowestSnr, highestSnr) : r.snr;
        if (r.recording[0] && !r.removed) {
            const std::string speech = std::string(st.cfg.waveFileWritePath) + "/" + r.recording + "_decoded_speech.wav";
            struct stat info {};
            r.removed = stat(speech.c_str(), &info) != 0;
        }
        addOverRecord(st.outputs, r);
    }
}
