// Files that readers must never see half written (web pages): the new
// contents go to a file beside the old one, renamed over it when whole.
#pragma once

#include <cstdio>
#include <functional>

// Writes `path` through `write`, readable by all (for the web server that
// serves it); false, the old file left as it was, when any step failed.
bool replaceFile(const char *path, const std::function<void(FILE *)> &write);
