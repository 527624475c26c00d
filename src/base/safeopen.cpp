// Opens with O_NONBLOCK so that a FIFO or a device at the name cannot hold
// the station; the flag is cleared again once the file is known to be a
// regular file, where it means nothing.
#include "base/safeopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

static int keepIfRegular(int fd) {
    if (fd < 0) return -1;
    struct stat info {};
    const bool statted = fstat(fd, &info) == 0;
    if (!statted || !S_ISREG(info.st_mode)) {
        const int why = statted ? EINVAL : errno;
        close(fd);
        errno = why;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int openRegularForReading(const char *path) {
    return keepIfRegular(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

int createNewFile(const char *path) {
    return keepIfRegular(
        open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
}

int openForAppending(const char *path) {
    return keepIfRegular(
        open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
}

int openRegularNoFollow(const char *path) {
    return keepIfRegular(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}
