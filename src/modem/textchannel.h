// The modem's text channel: received characters gather in txtMsg, where the
// trigger word is looked for; transmitted characters come from the same buffer.
#pragma once

constexpr int txtMsgSize = 80;
// Room for the longest callsign reliable text carries, and its end.
constexpr int callsignSize = 16;

extern char txtMsg[txtMsgSize];
// The last message received whole in the over under way (the last copy
// between two line ends, one heard twice in a row before one heard once;
// the first, cut one while it is the only one), without its carriage
// returns; emptied with the text buffer when an over begins.
extern char lastRxMessage[txtMsgSize];
extern char *ptxtMsg;
// The callsign the over's caller sent as reliable text; emptied with the
// text buffer.
extern char rxCallsign[callsignSize];
// Counts each decode of the over's callsign (the same callsign again every
// few seconds, while the caller sends it): what is told of it as it is
// heard follows this count.
extern int callsignsDecoded;

struct RxText;

// callback_state is the Modem that heard the character: the over's modem
// gathers in txtMsg, any other in a buffer of its own.
void callbackNextRxChar(void *callback_state, char c);
char callbackNextTxChar(void *callback_state);
// A callsign decoded from reliable text by the modem `callback_state`.
void callbackCallsign(void *callback_state, const char *text, int length);

// Empties the buffer and puts the cursor at its start.
void clearTxtMsg();
// Replaces the buffer with `text` (cut to fit) and restarts the cursor.
void setTxtMsg(const char *text);
// Starts the transmission of the message with its closing carriage return,
// so that the character a receiver loses while it locks on is that one and
// the first copy of the message arrives whole (1600 loses one).
void leadWithTerminator();
// Starts the message after a lead-in of spaces and a carriage return: a
// receiver still locking on loses those, and the line it has then is ended
// before the first copy, which arrives whole.
void leadIn();
// True once one whole copy of the message has gone out after the lead-in.
bool wholeCopySent();
// The over's text for the log, the page and the spot: its last whole
// message, else what it holds so far.
const char *overText();
// The over's caller: the callsign sent as reliable text, else the first
// callsign of its text; never the station's own (`own`).
void callerCallsign(const char *own, char *out, int capacity);
bool isOwnCallsign(const char *call, const char *own);
void clearRxText(RxText &text);
// Makes a modem's own text that of the over handed to it: the message under
// way, the last one whole and the callsign.
void adoptRxText(const RxText &text);
