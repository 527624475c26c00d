// Escaping of outside text for the console.
#include "base/visibletext.h"

#include <cstdio>
#include <cstring>

std::string visibleText(const char *text, size_t length) {
    std::string shown;
    shown.reserve(length);
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\': shown += "\\\\"; break;
        case '\r': shown += "\\r"; break;
        case '\n': shown += "\\n"; break;
        case '\t': shown += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                shown += static_cast<char>(c);
            } else {
                // Bytes above 0x7e too: a lone 0x9b is a control sequence
                // introducer to some terminals.
                char escape[5];
                snprintf(escape, sizeof escape, "\\x%02x", c);
                shown += escape;
            }
            break;
        }
    }
    return shown;
}

std::string visibleText(const char *text) { return visibleText(text, strlen(text)); }

std::string visibleText(const std::string &text) { return visibleText(text.data(), text.size()); }
