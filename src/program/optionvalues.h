// One option's value, checked and stored in the settings.
#pragma once

#include <cstddef>

#include "base/settings.h"

// --listen: the modes heard beside -m, each once.
void setListenModes(StationConfig &cfg, const char *text);
// -m: the mode's number; 700C records every over.
int selectMode(const char *name);
// --ip_address: a dotted IPv4 address.
void setReportAddress(StationConfig &cfg, const char *text);
// --httpaddress: where the pages' web server listens.
void setHttpAddress(StationConfig &cfg, const char *text);
// Copies an option's text into its fixed field, or ends the process with a
// message naming the option and its limit when it does not fit.
void copyTextSetting(char *field, size_t capacity, const char *text, const char *optionName);
