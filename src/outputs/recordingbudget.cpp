// Removing the oldest recordings.
#include "outputs/recordingbudget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "outputs/overlog.h"
#include "outputs/spectrogram.h"
#include "station.h"
#include "base/log.h"

namespace {

const char *const suffixes[] = {"_from_radio.wav", "_decoded_speech.wav", "_rxData.700C", spectrumSuffix};
constexpr size_t stampLength = 19;  // 2026-12-22-10-02-05

// The over's start, when `name` begins with a time stamp of the station's.
bool stampTime(const std::string &stamp, time_t &when) {
    if (stamp.size() != stampLength) return false;
    for (size_t i = 0; i < stampLength; i++) {
        const bool dash = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        if (dash ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return false;
    }
    struct tm local {};
    if (sscanf(stamp.c_str(), "%4d-%2d-%2d-%2d-%2d-%2d", &local.tm_year, &local.tm_mon, &local.tm_mday,
               &local.tm_hour, &local.tm_min, &local.tm_sec) != 6)
        return false;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    when = mktime(&local);
    return when != static_cast<time_t>(-1);
}

struct Recording {
    time_t start = 0;
    long long bytes = 0;
    std::vector<std::string> files;
};

// A stem the station gives its recordings: a time stamp, with -2 to -100
// when a name of that second was taken.
bool stationStem(const std::string &stem, time_t &start) {
    if (stem.size() < stampLength || !stampTime(stem.substr(0, stampLength), start)) return false;
    const std::string tail = stem.substr(stampLength);
    if (tail.empty()) return true;
    if (tail.size() < 2 || tail.size() > 4 || tail[0] != '-' || tail[1] == '0') return false;
    return tail.find_first_not_of("0123456789", 1) == std::string::npos;
}

// Only what the station itself made counts and goes: a name of its own
// making, a regular file (a link is not even looked through) of its own
// user, stamped no later than now. A file of someone else's, or one stamped
// in the future, would otherwise take the budget and have the station
// remove its own overs, then that file.
std::map<std::string, Recording> stationRecordings(int dir) {
    std::map<std::string, Recording> found;
    DIR *d = fdopendir(dup(dir));
    if (d == nullptr) return found;
    const time_t now = time(nullptr);
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        for (const char *suffix : suffixes) {
            const size_t n = strlen(suffix);
            if (name.size() <= n || name.compare(name.size() - n, n, suffix) != 0) continue;
            const std::string stamp = name.substr(0, name.size() - n);
            time_t start = 0;
            struct stat info {};
            if (!stationStem(stamp, start) || start > now ||
                fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
                info.st_uid != geteuid())
                continue;
            Recording &r = found[stamp];
            r.start = start;
            r.bytes += info.st_size;
            r.files.push_back(name);
        }
    }
    closedir(d);
    return found;
}

}  // namespace

void keepRecordingsInBudget(Station &st) {
    const StationConfig &cfg = st.cfg;
    if (cfg.keepDays <= 0 && cfg.keepMegabytes <= 0) return;
    const int dir = open(cfg.waveFileWritePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    std::map<std::string, Recording> recordings = stationRecordings(dir);
    long long total = 0;
    for (const auto &entry : recordings) total += entry.second.bytes;
    const time_t oldestKept = time(nullptr) - static_cast<time_t>(cfg.keepDays) * 86400;
    const long long mostBytes = static_cast<long long>(cfg.keepMegabytes) * 1000000;
    std::vector<std::string> removed;
    // Oldest first: the stamps sort as the times they name. The over just
    // recorded stays, whatever it holds.
    for (auto it = recordings.begin(); it != recordings.end(); ++it) {
        if (it->first == st.recordings.recordingBase && st.over.haveRecording) continue;
        const bool tooOld = cfg.keepDays > 0 && it->second.start < oldestKept;
        const bool tooMuch = cfg.keepMegabytes > 0 && total > mostBytes;
        if (!tooOld && !tooMuch) break;
        for (const std::string &name : it->second.files) {
            struct stat info {};
            if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                unlinkat(dir, name.c_str(), 0) != 0)
                logLine(logError, "Couldn't remove: %s/%s (%s)\n", cfg.waveFileWritePath, name.c_str(), strerror(errno));
        }
        total -= it->second.bytes;
        logLine(logInfo, "Recording budget: removed the over of %s (%zu files, %.1f MB)\n", it->first.c_str(),
                it->second.files.size(), static_cast<double>(it->second.bytes) / 1e6);
        markRecordingRemoved(st.outputs, it->first.c_str());
        removed.push_back(it->first);
    }
    close(dir);
    if (!removed.empty() && cfg.overLogFileName[0]) markRemovedInOverLog(cfg.overLogFileName, removed);
}
