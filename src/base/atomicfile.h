// Files that readers must never see half written (web pages): the new
// contents go to a file beside the old one, renamed over it when whole.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>

// Writes `path` through `write`, readable by all (for the web server that
// serves it); false, the old file left as it was, when any step failed.
bool replaceFile(const char *path, const std::function<void(FILE *)> &write);
// Writes `path` anew through `write`, keeping the mode and owner of the
// regular file `original` describes (the file there now). False, errno set
// and the old file left as it was, when they cannot be kept (a log of
// another user's and no right to give it away) or when `path` is no longer
// that file: a link put in its place is never replaced by a file.
bool replaceFileKeepingOwner(const char *path, const struct stat &original, const std::function<void(FILE *)> &write);
