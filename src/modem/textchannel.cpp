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

char txtMsg[txtMsgSize] = "";
char *ptxtMsg = txtMsg;
char lastRxMessage[txtMsgSize] = "";
char rxCallsign[callsignSize] = "";
int callsignsDecoded = 0;
// The over's last reliable text that held no callsign: said once.
static char ignoredText[callsignSize] = "";

// What the over's own buffer has closed so far: any message, and the last
// whole one, which the over's end and the noise after it cannot cut.
static RxCopies overCopies;
static TriggerScan overScan;
static bool overReportHeard = false;
static char ownCallsign[callsignSize] = "";
static bool callsignMayTriggerNow = true;

// Characters of the lead-in still to go before the message, and whether a
// whole copy has gone out after it.
static int leadInLeft = 0;
static bool copyStarted = false;
static bool copySent = false;
static int sentAfterCopy = 0;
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
    if (modem != nullptr && !modem->ownsOver) {
        // Not the over's modem: its text waits in case the over is handed to it.
        RxText &t = modem->text;
        if (gather(t.msg, t.length, t.copies, t.last, c) && closedSignalReport(t.msg)) t.reportHeard = true;
        if (closesTriggeredMessage(t.scan, c)) t.triggerHeard = true;
        return;
    }
    int length = static_cast<int>(ptxtMsg - txtMsg);
    const bool closed = gather(txtMsg, length, overCopies, lastRxMessage, c);
    ptxtMsg = txtMsg + length;
    const bool withTrigger = closesTriggeredMessage(overScan, c);
    if (!closed) return;

    logLine(logDebug, "  RX txtMsg: %s:\n", visibleText(txtMsg).c_str());
    if (closedSignalReport(txtMsg)) overReportHeard = true;
    if (withTrigger) {
        triggered = 1;
        if (modem != nullptr) modem->triggerWordHeard = true;
        logLine(logDebug, "  Tx triggered!\n");
    }
}

void callbackCallsign(void *callback_state, const char *text, int length) {
    Modem *modem = static_cast<Modem *>(callback_state);
    // Reliable text decodes whatever was sent in its field: only the
    // callsign-shaped run in it is a caller's callsign, to log, spot or
    // answer. The decoder is restarted after each decode and so decodes the
    // callsign again every few seconds: the console says it once an over.
    char decoded[callsignSize];
    callsignInReliableText(text, length, decoded, sizeof decoded);
    if (decoded[0] == '\0') {
        char shown[callsignSize];
        snprintf(shown, sizeof shown, "%.*s", length, text);
        if (strcmp(shown, ignoredText) != 0) logLine(logDebug, "  RX callsign ignored: not a callsign\n");
        snprintf(ignoredText, sizeof ignoredText, "%s", shown);
        return;
    }
    // Its own callsign is this station's answer heard again; one right
    // after its transmission is another parrot's answer to it.
    const bool mayTrigger =
        callsignTriggers && decoded[0] != '\0' && callsignMayTriggerNow && !isOwnCallsign(decoded, ownCallsign);
    if (!modem->ownsOver) {
        RxText &t = modem->text;
        snprintf(t.callsign, sizeof t.callsign, "%s", decoded);
        if (mayTrigger) t.triggerHeard = true;
        return;
    }
    const bool first = strcmp(decoded, rxCallsign) != 0;
    snprintf(rxCallsign, sizeof rxCallsign, "%s", decoded);
    callsignsDecoded++;
    if (!first) return;
    logLine(logDebug, "  RX callsign: %s\n", visibleText(rxCallsign).c_str());
    if (callsignTriggers && !mayTrigger)
        logLine(logDebug, "  RX callsign does not trigger: %s\n",
                isOwnCallsign(decoded, ownCallsign) ? "the station's own" : "the over began right after this station's");
    if (mayTrigger) {
        triggered = 1;
        modem->triggerWordHeard = true;
        logLine(logDebug, "  Tx triggered!\n");
    }
}

void clearRxText(RxText &text) { text = RxText(); }

void adoptRxText(const RxText &text) {
    snprintf(txtMsg, sizeof txtMsg, "%.*s", text.length, text.msg);
    ptxtMsg = txtMsg + strlen(txtMsg);
    snprintf(lastRxMessage, sizeof lastRxMessage, "%s", text.last);
    overCopies = text.copies;
    overScan = text.scan;
    overReportHeard = text.reportHeard;
    snprintf(rxCallsign, sizeof rxCallsign, "%s", text.callsign);
    if (rxCallsign[0] != '\0') callsignsDecoded++;
}

char callbackNextTxChar(void *) {
    if (leadInLeft > 0) return leadInText[sizeof leadInText - 1 - static_cast<size_t>(leadInLeft--)];
    if (copySent) sentAfterCopy++;
    if (ptxtMsg >= txtMsg + txtMsgSize || *ptxtMsg == '\0') {
        if (copyStarted) copySent = true;
        ptxtMsg = txtMsg;
    }
    if (ptxtMsg == txtMsg) copyStarted = true;
    return *ptxtMsg++;
}

void clearTxtMsg() {
    memset(txtMsg, 0, sizeof txtMsg);
    ptxtMsg = txtMsg;
    lastRxMessage[0] = '\0';
    rxCallsign[0] = '\0';
    ignoredText[0] = '\0';
    overCopies = RxCopies();
    overScan = TriggerScan();
    overReportHeard = false;
}

void setAnswerRules(const char *own, bool callsignMayTrigger) {
    snprintf(ownCallsign, sizeof ownCallsign, "%s", own);
    callsignMayTriggerNow = callsignMayTrigger;
}

bool signalReportHeard() { return overReportHeard; }

void setTxtMsg(const char *text) {
    memset(txtMsg, 0, sizeof txtMsg);
    snprintf(txtMsg, sizeof txtMsg, "%s", text);
    ptxtMsg = txtMsg;
    leadInLeft = 0;
    copyStarted = copySent = false;
    sentAfterCopy = 0;
}

void leadWithTerminator() {
    const size_t length = strlen(txtMsg);
    if (length > 0 && txtMsg[length - 1] == '\r') ptxtMsg = txtMsg + length - 1;
}

void leadIn() {
    leadInLeft = static_cast<int>(sizeof leadInText - 1);
    ptxtMsg = txtMsg;
    copyStarted = copySent = false;
    sentAfterCopy = 0;
}

bool wholeCopySent() {
    // The modem asks for a character when the last one's bits have all gone
    // out, and a receiver decodes a frame or two behind what it hears: a copy
    // has reached the caller whole once the next copy's first character has
    // been asked for, and two more.
    return copySent && sentAfterCopy >= 2;
}

bool isOwnCallsign(const char *call, const char *own) { return call[0] != '\0' && strcasecmp(call, own) == 0; }

void callerCallsign(const char *own, char *out, int capacity) {
    out[0] = '\0';
    if (rxCallsign[0] != '\0' && !isOwnCallsign(rxCallsign, own)) {
        snprintf(out, static_cast<size_t>(capacity), "%s", rxCallsign);
        return;
    }
    // The caller's own text names it; the station's callsign there is an
    // answer being quoted, never a caller.
    const char *text = lastRxMessage[0] ? lastRxMessage : txtMsg;
    for (const char *p = text; *p;) {
        firstCallsign(p, out, capacity);
        if (out[0] == '\0' || !isOwnCallsign(out, own)) return;
        const char *at = strcasestr(p, out);
        p = at != nullptr ? at + strlen(out) : p + strlen(p);
        out[0] = '\0';
    }
}

const char *overText() { return lastRxMessage[0] ? lastRxMessage : txtMsg; }
