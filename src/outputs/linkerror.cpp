// libwebsockets' words for a connection that failed, made readable.
#include "outputs/linkerror.h"

#include <cstdlib>
#include <cstring>

std::string connectionErrorText(const char *libraryText) {
    static const char prefix[] = "conn fail: ";
    const char *number = strstr(libraryText, prefix);
    if (number == nullptr) return libraryText;
    number += sizeof prefix - 1;
    if (strncmp(number, "errno ", 6) == 0) number += 6;
    char *end = nullptr;
    const long code = strtol(number, &end, 10);
    if (end == number || *end != '\0' || code <= 0 || code > 4095) return libraryText;
    return strerror(static_cast<int>(code));
}
