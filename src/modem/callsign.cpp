// Callsign shapes.
#include "modem/callsign.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Judges callsigns by the order of letters and digits alone, with no list of prefixes.
// firstCallsign cuts free text into runs of ASCII letters, digits and slashes and passes each to
// looksLikeCallsign, which splits it at the slashes and tries callsignShape on each part.
// isCallsignText stands apart and applies looser rules to a whole string.
static bool isAsciiAlnum(char c) { return isascii(static_cast<unsigned char>(c)) && isalnum(static_cast<unsigned char>(c)); }

// The flags can only be set in the order letter, digit, letter, so leading digits are passed over:
// in 2E0ABC the 2 sets nothing, E sets letter, 0 sets digitAfterLetter and A sets
// letterAfterDigit.
static bool callsignShape(const char *t, int n) {
    if (n < 3 || n > 8) return false;
    bool letter = false, digitAfterLetter = false, letterAfterDigit = false;
    for (int i = 0; i < n; i++) {
        if (!isAsciiAlnum(t[i])) return false;
        if (isalpha(static_cast<unsigned char>(t[i]))) {
            letterAfterDigit = letterAfterDigit || digitAfterLetter;
            letter = true;
        } else if (letter) {
            digitAfterLetter = true;
        }
    }
    return letterAfterDigit && isalpha(static_cast<unsigned char>(t[n - 1]));
}

bool looksLikeCallsign(const char *word, int length) {
    // One part is the callsign; a portable prefix or suffix is 1-4 letters and digits.
    int parts = 0, callsigns = 0;
    // Running on to start == length gives a trailing slash an empty last part: K1ABC/ reaches
    // start 6 with n 0 and is refused, as is an empty word.
    for (int start = 0; start <= length;) {
        const char *slash = static_cast<const char *>(memchr(word + start, '/', static_cast<size_t>(length - start)));
        const int end = slash != nullptr ? static_cast<int>(slash - word) : length;
        const int n = end - start;
        parts++;
        if (callsignShape(word + start, n)) {
            callsigns++;
        } else {
            if (n < 1 || n > 4) return false;
            for (int i = start; i < end; i++)
                if (!isAsciiAlnum(word[i])) return false;
        }
        start = end + 1;
    }
    return parts <= 2 && callsigns >= 1;
}

// Needs a capacity of at least 1, and cuts a longer callsign to fit. A run is judged whole, so
// W1AW/ is passed over, not trimmed.
void firstCallsign(const char *text, char *out, int capacity) {
    out[0] = '\0';
    for (const char *p = text; *p;) {
        while (*p && !isAsciiAlnum(*p) && *p != '/') p++;
        const char *start = p;
        while (*p && (isAsciiAlnum(*p) || *p == '/')) p++;
        if (p > start && looksLikeCallsign(start, static_cast<int>(p - start))) {
            snprintf(out, static_cast<size_t>(capacity), "%.*s", static_cast<int>(p - start), start);
            return;
        }
    }
}

bool isCallsignText(const char *text) {
    // Letters and digits in parts of one to eight, between at most three
    // slashes (HB9/DL1ABC/P, a prefix or a suffix, both, or a region).
    int letters = 0, digits = 0, slashes = 0, part = 0;
    for (const char *p = text; *p; p++) {
        if (*p == '/') {
            // Refuses a leading or doubled slash; a trailing one leaves part at 0 for the last
            // test.
            if (part == 0 || ++slashes > 3) return false;
            part = 0;
        } else if (isAsciiAlnum(*p)) {
            if (++part > 8) return false;
            if (isdigit(static_cast<unsigned char>(*p))) digits++;
            else letters++;
        } else {
            return false;
        }
    }
    return part > 0 && letters > 0 && digits > 0 && letters + digits >= 3;
}

namespace {

bool isAsciiAlpha(char c) { return isascii(static_cast<unsigned char>(c)) && isalpha(static_cast<unsigned char>(c)); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the longest callsign body starting at k (one to three letters
// or digits, a digit, letters or digits, a letter), or -1.
int bodyEnd(const char *t, int n, int k) {
    int run = k;
    while (run < n && isAsciiAlnum(t[run])) run++;
    int digit = -1;
    for (int d = k + 1; d <= k + 3 && d < run; d++)
        if (isAsciiDigit(t[d])) {
            digit = d;
            break;
        }
    if (digit < 0) return -1;
    for (int m = run - 1; m > digit; m--)
        if (isAsciiAlpha(t[m])) return m + 1;
    return -1;
}

// A body ending at `end` with its optional slash and suffix; -1 stays -1.
int withSuffix(const char *t, int n, int end) {
    if (end < 0 || end + 1 >= n || t[end] != '/' || !isAsciiAlnum(t[end + 1])) return end;
    int whole = end + 1;
    while (whole < n && isAsciiAlnum(t[whole])) whole++;
    return whole;
}

// The end of the longest match starting at i, or -1: the body at i, or a
// prefix (the letters and digits from i, when a slash follows) and the body
// after its slash.
int matchEnd(const char *t, int n, int i) {
    int best = withSuffix(t, n, bodyEnd(t, n, i));
    int j = i;
    while (j < n && isAsciiAlnum(t[j])) j++;
    if (j > i && j < n && t[j] == '/') {
        const int prefixed = withSuffix(t, n, bodyEnd(t, n, j + 1));
        if (prefixed > best) best = prefixed;
    }
    return best;
}

}  // namespace

void callsignInReliableText(const char *text, int length, char *out, int capacity) {
    out[0] = '\0';
    for (int i = 0; i < length; i++) {
        if (!isAsciiAlnum(text[i])) continue;
        const int end = matchEnd(text, length, i);
        if (end > i) {
            snprintf(out, static_cast<size_t>(capacity), "%.*s", end - i, text + i);
            return;
        }
    }
}
