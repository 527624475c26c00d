/* A device that takes only part of a write, for tests: an LD_PRELOAD
 * library around write().
 *
 *   KESTREL_SHORT_WRITE_PATH   the file whose writes fall short
 *   KESTREL_SHORT_WRITE_BYTES  how many bytes of each write it takes
 *   KESTREL_SHORT_WRITE_AFTER  writes to it that go through whole first
 *                              (none when unset)
 *
 * A write to any other descriptor goes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int isTheFile(int fd, const char *path) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return strcmp(target, path) == 0;
}

ssize_t write(int fd, const void *buf, size_t count) {
    static ssize_t (*real)(int, const void *, size_t);
    if (real == NULL) real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    const char *path = getenv("KESTREL_SHORT_WRITE_PATH");
    const char *bytes = getenv("KESTREL_SHORT_WRITE_BYTES");
    if (path != NULL && bytes != NULL && isTheFile(fd, path)) {
        static int whole = -1;
        if (whole < 0) {
            const char *after = getenv("KESTREL_SHORT_WRITE_AFTER");
            whole = after != NULL ? atoi(after) : 0;
        }
        const size_t take = (size_t)atoi(bytes);
        if (whole > 0)
            whole--;
        else if (take < count)
            count = take;
    }
    return real(fd, buf, count);
}
