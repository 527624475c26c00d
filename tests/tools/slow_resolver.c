/* A name server that never answers, for tests: an LD_PRELOAD library
 * around getaddrinfo() that waits KESTREL_SLOW_RESOLVER_SECONDS before
 * resolving the name KESTREL_SLOW_RESOLVER_NAME (any other name resolves at
 * once), as a resolver does whose server is gone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res) {
    static int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    if (real == NULL)
        real = (int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **))dlsym(
            RTLD_NEXT, "getaddrinfo");
    const char *name = getenv("KESTREL_SLOW_RESOLVER_NAME");
    const char *seconds = getenv("KESTREL_SLOW_RESOLVER_SECONDS");
    if (node != NULL && name != NULL && seconds != NULL && strcmp(node, name) == 0) sleep((unsigned)atoi(seconds));
    return real(node, service, hints, res);
}
