// Fatal checks: conditions that depend on the installed libraries rather than
// on the operator. They stay active in release builds, unlike assert().
#pragma once

#include <cstdio>
#include <cstdlib>

#define fatalCheck(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            fprintf(stderr, "%s:%d: fatal check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                     \
        }                                                                                \
    } while (0)
