// The modem's text channel: received characters gather in txtMsg, where the
// trigger word is looked for; transmitted characters come from the same buffer.
#pragma once

constexpr int txtMsgSize = 80;
// Room for the longest callsign reliable text carries, and its end.
constexpr int callsignSize = 16;

extern char txtMsg[txtMsgSize];
// The trigger word looked for as a message arrives, so that it is found
// wherever it stands in a message of any length, though the buffer keeps only
// its last 79 characters: the message's last characters, as many as the word
// has, and whether the word has come.
struct TriggerScan {
    char tail[txtMsgSize] = "";
    int length = 0;
    bool found = false;
};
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
struct Modem;
// What the modem's callbacks held back for the main thread, said there.
void sayIgnoredText(Modem &m);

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
// What the over under way may answer: `own` is the station's callsign,
// which never triggers, and a callsign sent as reliable text triggers only
// when `callsignMayTrigger` (not in an over that begins right after this
// station's own transmission: that is another parrot answering it).
void setAnswerRules(const char *own, bool callsignMayTrigger);
// True when `message` (without its carriage returns) is a signal report in
// the form this station's answers carry: "SNR: 3.2 BER: 0.012 de VK5STN".
bool isSignalReport(const char *message);
// True once the over under way carried such a report: it is another
// station's answer, not a call.
bool signalReportHeard();
void clearRxText(RxText &text);
// Makes a modem's own text that of the over handed to it: the message under
// way, the last one whole and the callsign.
void adoptRxText(const RxText &text);
