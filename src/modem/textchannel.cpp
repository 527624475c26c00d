// Text channel callbacks and the trigger search.
#include "modem/textchannel.h"

#include <cstdio>
#include <cstring>

#include "control/globals.h"
#include "modem/callsign.h"
#include "modem/modem.h"

char txtMsg[txtMsgSize] = "";
char *ptxtMsg = txtMsg;
char lastRxMessage[txtMsgSize] = "";
char rxCallsign[callsignSize] = "";

// Adds one character to a message under way in msg, length characters long;
// true when it closed a message, which `last` then holds without its
// carriage returns.
static bool gather(char *msg, int &length, char *last, char c) {
    if (length <= txtMsgSize - 2) {
        msg[length++] = c;
    } else {
        // 79 characters held: start again over the old contents.
        length = 0;
    }
    if (c != '\r') return false;

    // A message is closed with a second carriage return, except when the
    // buffer has room only for the terminator.
    if (length <= txtMsgSize - 2) msg[length++] = '\r';
    msg[length] = '\0';
    length = 0;
    snprintf(last, txtMsgSize, "%.*s", static_cast<int>(strcspn(msg, "\r")), msg);
    return true;
}

void callbackNextRxChar(void *callback_state, char c) {
    Modem *modem = static_cast<Modem *>(callback_state);
    if (modem != nullptr && !modem->ownsOver) {
        // Not the over's modem: its text waits in case the over is handed to it.
        RxText &t = modem->text;
        if (gather(t.msg, t.length, t.last, c) && strstr(t.msg, triggerString) != nullptr) t.triggerHeard = true;
        return;
    }
    int length = static_cast<int>(ptxtMsg - txtMsg);
    const bool closed = gather(txtMsg, length, lastRxMessage, c);
    ptxtMsg = txtMsg + length;
    if (!closed) return;

    if (verbose) fprintf(stderr, "  RX txtMsg: %s:\n", txtMsg);
    if (strstr(txtMsg, triggerString) != nullptr) {
        triggered = 1;
        if (modem != nullptr) modem->triggerWordHeard = true;
        if (verbose) fprintf(stderr, "  Tx triggered!\n");
    }
}

void callbackCallsign(void *callback_state, const char *text, int length) {
    Modem *modem = static_cast<Modem *>(callback_state);
    // Reliable text decodes whatever was sent in its field: only a
    // callsign-shaped text is a caller's callsign, to log, spot or answer.
    char decoded[callsignSize];
    snprintf(decoded, sizeof decoded, "%.*s", length, text);
    if (static_cast<size_t>(length) >= sizeof decoded || !isCallsignText(decoded)) {
        if (verbose) fprintf(stderr, "  RX callsign ignored: not a callsign\n");
        return;
    }
    if (!modem->ownsOver) {
        RxText &t = modem->text;
        snprintf(t.callsign, sizeof t.callsign, "%.*s", length, text);
        if (callsignTriggers && t.callsign[0] != '\0') t.triggerHeard = true;
        return;
    }
    snprintf(rxCallsign, sizeof rxCallsign, "%.*s", length, text);
    if (verbose) fprintf(stderr, "  RX callsign: %s\n", rxCallsign);
    if (callsignTriggers && rxCallsign[0] != '\0') {
        triggered = 1;
        modem->triggerWordHeard = true;
        if (verbose) fprintf(stderr, "  Tx triggered!\n");
    }
}

void clearRxText(RxText &text) { text = RxText(); }

void adoptRxText(const RxText &text) {
    snprintf(txtMsg, sizeof txtMsg, "%.*s", text.length, text.msg);
    ptxtMsg = txtMsg + strlen(txtMsg);
    snprintf(lastRxMessage, sizeof lastRxMessage, "%s", text.last);
    snprintf(rxCallsign, sizeof rxCallsign, "%s", text.callsign);
}

char callbackNextTxChar(void *) {
    if (ptxtMsg >= txtMsg + txtMsgSize || *ptxtMsg == '\0') ptxtMsg = txtMsg;
    return *ptxtMsg++;
}

void clearTxtMsg() {
    txtMsg[0] = '\0';
    ptxtMsg = txtMsg;
    lastRxMessage[0] = '\0';
    rxCallsign[0] = '\0';
}

void setTxtMsg(const char *text) {
    snprintf(txtMsg, sizeof txtMsg, "%s", text);
    ptxtMsg = txtMsg;
}

void leadWithTerminator() {
    const size_t length = strlen(txtMsg);
    if (length > 0 && txtMsg[length - 1] == '\r') ptxtMsg = txtMsg + length - 1;
}
