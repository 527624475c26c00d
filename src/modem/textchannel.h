// The modem's text channel: received characters gather in txtMsg, where the
// trigger word is looked for; transmitted characters come from the same buffer.
#pragma once

constexpr int txtMsgSize = 80;

extern char txtMsg[txtMsgSize];
// The last message received whole in the over under way, without its
// carriage returns; emptied with the text buffer when an over begins.
extern char lastRxMessage[txtMsgSize];
extern char *ptxtMsg;

struct RxText;

// callback_state is the Modem that heard the character: the over's modem
// gathers in txtMsg, any other in a buffer of its own.
void callbackNextRxChar(void *callback_state, char c);
char callbackNextTxChar(void *callback_state);

// Empties the buffer and puts the cursor at its start.
void clearTxtMsg();
// Replaces the buffer with `text` (cut to fit) and restarts the cursor.
void setTxtMsg(const char *text);
// Starts the transmission of the message with its closing carriage return,
// so that the character a receiver loses while it locks on is that one and
// the first copy of the message arrives whole (1600 loses one).
void leadWithTerminator();
void clearRxText(RxText &text);
// Makes a modem's own text that of the over handed to it: the message under
// way and the last one whole.
void adoptRxText(const RxText &text);
