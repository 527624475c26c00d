// Text channel callbacks and the trigger search.
#include "modem/textchannel.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/globals.h"
#include "base/log.h"
#include "base/visibletext.h"
#include "modem/callsign.h"
#include "modem/modem.h"

static const char leadInText[] = "    \r";

// Adds one character to a message under way in msg, length characters long
// (the buffer always ends where the message does, so nothing older shows
// through it); true when it closed a message, which `copies` then holds
// without its carriage returns.
static bool gather(char *msg, int &length, RxCopies &copies, char *last, char c) {
    if (length <= txtMsgSize - 2) {
        msg[length++] = c;
    } else {
        // 79 characters held: start again over the old contents.
        length = 0;
    }
    msg[length] = '\0';
    if (c != '\r') return false;

    // A message is closed with a second carriage return, except when the
    // buffer has room only for the terminator.
    if (length <= txtMsgSize - 2) msg[length++] = '\r';
    msg[length] = '\0';
    length = 0;
    char closed[txtMsgSize];
    snprintf(closed, sizeof closed, "%.*s", static_cast<int>(strcspn(msg, "\r")), msg);
    // The first message of an over is whatever was left of it when the
    // receiver locked on; every later one lies between two line ends. A
    // copy heard twice in a row is the caller's message, not a fragment
    // decoded from noise at the over's end.
    if (copies.lineEnds > 0) {
        const bool again = strcmp(closed, copies.previous) == 0;
        if (again) copies.repeated = true;
        if (again || !copies.repeated) snprintf(copies.whole, sizeof copies.whole, "%s", closed);
        snprintf(copies.previous, sizeof copies.previous, "%s", closed);
    }
    copies.lineEnds++;
    snprintf(last, txtMsgSize, "%s", copies.whole[0] ? copies.whole : closed);
    return true;
}

// Adds one character to the scan of the message under way; true when it
// closed a message that held the trigger word (an empty word is in any).
static bool closesTriggeredMessage(TriggerScan &scan, char c) {
    const int wordLength = static_cast<int>(strlen(triggerString));
    if (wordLength > 0) {
        if (scan.length == wordLength) memmove(scan.tail, scan.tail + 1, static_cast<size_t>(--scan.length));
        scan.tail[scan.length++] = c;
        if (scan.length == wordLength && memcmp(scan.tail, triggerString, static_cast<size_t>(wordLength)) == 0)
            scan.found = true;
    }
    if (c != '\r') return false;
    const bool found = scan.found || wordLength == 0;
    scan = TriggerScan();
    return found;
}

// A figure as "%.Nf" writes it: digits, a point and N digits, or what it
// writes for a value that is no number; moves `p` past it.
static bool skipFigure(const char *&p, int decimals) {
    if (*p == '-') p++;
    if (strncmp(p, "nan", 3) == 0 || strncmp(p, "inf", 3) == 0) {
        p += 3;
        return true;
    }
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    while (isdigit(static_cast<unsigned char>(*p))) p++;
    if (*p++ != '.') return false;
    for (int i = 0; i < decimals; i++)
        if (!isdigit(static_cast<unsigned char>(*p++))) return false;
    return true;
}

bool isSignalReport(const char *message) {
    const char *p = strstr(message, "SNR: ");
    if (p == nullptr) return false;
    p += 5;
    if (!skipFigure(p, 1) || strncmp(p, " BER: ", 6) != 0) return false;
    p += 6;
    if (!skipFigure(p, 3) || strncmp(p, " de ", 4) != 0) return false;
    p += 4;
    // The sender's callsign setting, whatever its shape ("PARROT"), ends it.
    const size_t length = strlen(p);
    return length > 0 && length < callsignSize && strcspn(p, " ") == length;
}

// The message just closed in `msg`, up to its first carriage return.
static bool closedSignalReport(const char *msg) {
    char closed[txtMsgSize];
    snprintf(closed, sizeof closed, "%.*s", static_cast<int>(strcspn(msg, "\r")), msg);
    return isSignalReport(closed);
}

void callbackNextRxChar(void *callback_state, char c) {
    Modem *modem = static_cast<Modem *>(callback_state);
    TextChannel &t = modem->text;
    const bool closed = gather(t.msg, t.cursor, t.copies, t.last, c);
    const bool withTrigger = closesTriggeredMessage(t.scan, c);
    if (!closed) return;
    if (closedSignalReport(t.msg)) t.reportHeard = true;
    if (!modem->ownsOver) {
        // Not the over's modem: what it heard waits in case the over is
        // handed to it.
        if (withTrigger) t.triggerHeard = true;
        return;
    }
    logLine(logDebug, "  RX txtMsg: %s:\n", visibleText(t.msg).c_str());
    if (withTrigger) {
        triggered = 1;
        modem->triggerWordHeard = true;
        logLine(logDebug, "  Tx triggered!\n");
    }
}

// Said once for each text a modem heard.
static void sayIgnored(TextChannel &t, const char *shown) {
    if (strcmp(shown, t.ignored) != 0) logLine(logDebug, "  RX callsign ignored: not a callsign\n");
    snprintf(t.ignored, sizeof t.ignored, "%s", shown);
}

void sayIgnoredText(Modem &m) {
    if (m.ignoredText[0] == '\0') return;
    sayIgnored(m.text, m.ignoredText);
    m.ignoredText[0] = '\0';
}

void callbackCallsign(void *callback_state, const char *text, int length) {
    Modem *modem = static_cast<Modem *>(callback_state);
    // Reliable text decodes whatever was sent in its field: only the
    // callsign-shaped run in it is a caller's callsign, to log, spot or
    // answer. The decoder is restarted after each decode and so decodes the
    // callsign again every few seconds: the console says it once an over.
    TextChannel &t = modem->text;
    char decoded[callsignSize];
    callsignInReliableText(text, length, decoded, sizeof decoded);
    if (decoded[0] == '\0') {
        char shown[callsignSize];
        snprintf(shown, sizeof shown, "%.*s", length, text);
        // A modem beside the over's may be demodulating on a worker thread.
        if (!modem->ownsOver) {
            snprintf(modem->ignoredText, sizeof modem->ignoredText, "%s", shown);
            return;
        }
        sayIgnored(t, shown);
        return;
    }
    // Its own callsign is this station's answer heard again; one right
    // after its transmission is another parrot's answer to it.
    const AnswerRules &rules = modem->rules;
    const bool mayTrigger = callsignTriggers && rules.callsignMayTrigger && !isOwnCallsign(decoded, rules.own);
    const bool first = strcmp(decoded, t.callsign) != 0;
    snprintf(t.callsign, sizeof t.callsign, "%s", decoded);
    modem->callsignsDecoded++;
    if (!modem->ownsOver) {
        if (mayTrigger) t.triggerHeard = true;
        return;
    }
    if (!first) return;
    logLine(logDebug, "  RX callsign: %s\n", visibleText(t.callsign).c_str());
    if (callsignTriggers && !mayTrigger)
        logLine(logDebug, "  RX callsign does not trigger: %s\n",
                isOwnCallsign(decoded, rules.own) ? "the station's own" : "the over began right after this station's");
    if (mayTrigger) {
        triggered = 1;
        modem->triggerWordHeard = true;
        logLine(logDebug, "  Tx triggered!\n");
    }
}

void clearText(TextChannel &text) { text = TextChannel(); }

char callbackNextTxChar(void *callback_state) {
    TextChannel &t = static_cast<Modem *>(callback_state)->text;
    if (t.leadInLeft > 0) return leadInText[sizeof leadInText - 1 - static_cast<size_t>(t.leadInLeft--)];
    if (t.copySent) t.sentAfterCopy++;
    if (t.cursor >= txtMsgSize || t.msg[t.cursor] == '\0') {
        if (t.copyStarted) t.copySent = true;
        t.cursor = 0;
    }
    if (t.cursor == 0) t.copyStarted = true;
    return t.msg[t.cursor++];
}

void setAnswerRules(AnswerRules &rules, const char *own, bool callsignMayTrigger) {
    snprintf(rules.own, sizeof rules.own, "%s", own);
    rules.callsignMayTrigger = callsignMayTrigger;
}

void setText(TextChannel &text, const char *message) {
    memset(text.msg, 0, sizeof text.msg);
    snprintf(text.msg, sizeof text.msg, "%s", message);
    text.cursor = 0;
    text.leadInLeft = 0;
    text.copyStarted = text.copySent = false;
    text.sentAfterCopy = 0;
}

void leadWithTerminator(TextChannel &text) {
    const int length = static_cast<int>(strlen(text.msg));
    if (length > 0 && text.msg[length - 1] == '\r') text.cursor = length - 1;
}

void leadIn(TextChannel &text) {
    text.leadInLeft = static_cast<int>(sizeof leadInText - 1);
    text.cursor = 0;
    text.copyStarted = text.copySent = false;
    text.sentAfterCopy = 0;
}

bool wholeCopySent(const TextChannel &text) {
    // The modem asks for a character when the last one's bits have all gone
    // out, and a receiver decodes a frame or two behind what it hears: a copy
    // has reached the caller whole once the next copy's first character has
    // been asked for, and two more.
    return text.copySent && text.sentAfterCopy >= 2;
}

bool isOwnCallsign(const char *call, const char *own) { return call[0] != '\0' && strcasecmp(call, own) == 0; }

void callerCallsign(const TextChannel &text, const char *own, char *out, int capacity) {
    out[0] = '\0';
    if (text.callsign[0] != '\0' && !isOwnCallsign(text.callsign, own)) {
        snprintf(out, static_cast<size_t>(capacity), "%s", text.callsign);
        return;
    }
    // The caller's own text names it; the station's callsign there is an
    // answer being quoted, never a caller.
    for (const char *p = overText(text); *p;) {
        firstCallsign(p, out, capacity);
        if (out[0] == '\0' || !isOwnCallsign(out, own)) return;
        const char *at = strcasestr(p, out);
        p = at != nullptr ? at + strlen(out) : p + strlen(p);
        out[0] = '\0';
    }
}

const char *overText(const TextChannel &text) { return text.last[0] ? text.last : text.msg; }
