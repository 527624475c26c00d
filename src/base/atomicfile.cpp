// Whole-file replacement by rename.
#include "base/atomicfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

bool replaceFile(const char *path, const std::function<void(FILE *)> &write) {
    // The temporary file sits in the target's directory, so the rename stays on one filesystem.
    // mkstemp overwrites the six X's in place, leaving the real name in tmpName.
    std::string tmpName = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmpName[0]);
    if (fd < 0) return false;
    // mkstemp creates the file with mode 0600, which other users could not read.
    fchmod(fd, 0644);
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        unlink(tmpName.c_str());
        return false;
    }
    try {
        write(f);
    } catch (...) {
        fclose(f);
        unlink(tmpName.c_str());
        throw;
    }
    const bool written = !ferror(f);
    // fclose comes first because it flushes the buffer: a full disk may show only here, and must
    // stop the rename.
    if (fclose(f) != 0 || !written || rename(tmpName.c_str(), path) != 0) {
        unlink(tmpName.c_str());
        return false;
    }
    return true;
}

bool replaceFileKeepingOwner(const char *path, const struct stat &original, const std::function<void(FILE *)> &write) {
    std::string tmpName = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(&tmpName[0]);
    if (fd < 0) return false;
    FILE *f = nullptr;
    // Owner first: giving a file away can clear its set-id bits.
    if ((original.st_uid == geteuid() && original.st_gid == getegid()) ||
        fchown(fd, original.st_uid, original.st_gid) == 0) {
        // The mask drops the file-type bits: st_mode 0100644 gives 0644.
        if (fchmod(fd, original.st_mode & 07777) == 0) f = fdopen(fd, "w");
    }
    if (f == nullptr) {
        // close and unlink may overwrite errno, so the first failure's value is kept for the
        // caller.
        const int why = errno;
        close(fd);
        unlink(tmpName.c_str());
        errno = why;
        return false;
    }
    write(f);
    const bool written = !ferror(f);
    struct stat now {};
    // lstat examines a link itself, and device plus inode identify the file even if the name was
    // reused.
    bool same = lstat(path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == original.st_dev &&
                now.st_ino == original.st_ino;
    if (!same) errno = ELOOP;
    if (fclose(f) != 0 || !written || !same || rename(tmpName.c_str(), path) != 0) {
        const int why = errno;
        unlink(tmpName.c_str());
        errno = why;
        return false;
    }
    return true;
}
