// Whole-file replacement by rename.
#include "net/atomicfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

bool replaceFile(const char *path, const std::function<void(FILE *)> &write) {
    // Made in the target's own directory, so that the rename stays within one file system.
    std::string tmpName = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmpName[0]);
    if (fd < 0) return false;
    // mkstemp creates the file with mode 0600.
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
    // Read before fclose, which ends the stream; fclose can still fail while flushing, so both
    // results count before the rename.
    const bool written = !ferror(f);
    if (fclose(f) != 0 || !written || rename(tmpName.c_str(), path) != 0) {
        unlink(tmpName.c_str());
        return false;
    }
    return true;
}
