// Text channel callbacks and the trigger search.
#include "modem/textchannel.h"

#include <cstdio>
#include <cstring>

#include "control/globals.h"

char txtMsg[txtMsgSize] = "";
char *ptxtMsg = txtMsg;
char lastRxMessage[txtMsgSize] = "";

void callbackNextRxChar(void *, char c) {
    if (ptxtMsg - txtMsg <= txtMsgSize - 2) {
        *ptxtMsg++ = c;
    } else {
        // 79 characters held: start again over the old contents.
        ptxtMsg = txtMsg;
    }
    if (c != '\r') return;

    // A message is closed with a second carriage return, except when the
    // buffer has room only for the terminator.
    if (ptxtMsg - txtMsg <= txtMsgSize - 2) *ptxtMsg++ = '\r';
    *ptxtMsg = '\0';
    ptxtMsg = txtMsg;

    if (verbose) fprintf(stderr, "  RX txtMsg: %s:\n", txtMsg);
    snprintf(lastRxMessage, sizeof lastRxMessage, "%.*s", static_cast<int>(strcspn(txtMsg, "\r")), txtMsg);
    if (strstr(txtMsg, triggerString) != nullptr) {
        triggered = 1;
        triggerWordHeard = 1;
        if (verbose) fprintf(stderr, "  Tx triggered!\n");
    }
}

char callbackNextTxChar(void *) {
    if (ptxtMsg >= txtMsg + txtMsgSize || *ptxtMsg == '\0') ptxtMsg = txtMsg;
    return *ptxtMsg++;
}

void clearTxtMsg() {
    txtMsg[0] = '\0';
    ptxtMsg = txtMsg;
    lastRxMessage[0] = '\0';
}

void setTxtMsg(const char *text) {
    snprintf(txtMsg, sizeof txtMsg, "%s", text);
    ptxtMsg = txtMsg;
}

void leadWithTerminator() {
    const size_t length = strlen(txtMsg);
    if (length > 0 && txtMsg[length - 1] == '\r') ptxtMsg = txtMsg + length - 1;
}
