// A modem's text channel: received characters gather in its buffer, where
// the trigger word is looked for; transmitted characters come from the same
// buffer. Each modem has its own; the over's is its owner's.
#pragma once

constexpr int txtMsgSize = 80;
// Room for the longest callsign reliable text carries, and its end.
constexpr int callsignSize = 16;

// The trigger word looked for as a message arrives, so that it is found
// wherever it stands in a message of any length, though the buffer keeps only
// its last 79 characters: the message's last characters, as many as the word
// has, and whether the word has come.
struct TriggerScan {
    char tail[txtMsgSize] = "";
    int length = 0;
    bool found = false;
};

// The messages a buffer has closed: how many, the last whole one (between
// two line ends), the one before it and whether a copy came twice in a row.
struct RxCopies {
    int lineEnds = 0;
    char whole[txtMsgSize] = "";
    char previous[txtMsgSize] = "";
    bool repeated = false;
};

struct TextChannel {
    // The message under way or the text to send, and the one cursor into it
    // that gathering and sending both move.
    char msg[txtMsgSize] = "";
    int cursor = 0;
    RxCopies copies;
    // The last message received whole (the last copy between two line ends,
    // one heard twice in a row before one heard once; the first, cut one
    // while it is the only one), without its carriage returns.
    char last[txtMsgSize] = "";
    // The callsign sent as reliable text, and the last reliable text that
    // held no callsign (said once).
    char callsign[callsignSize] = "";
    char ignored[callsignSize] = "";
    TriggerScan scan;
    // A message closed that held a signal report, or the trigger word (or a
    // callsign that triggers).
    bool reportHeard = false;
    bool triggerHeard = false;
    // Characters of the lead-in still to go before the message, and whether
    // a whole copy has gone out after it.
    int leadInLeft = 0;
    bool copyStarted = false;
    bool copySent = false;
    int sentAfterCopy = 0;
};

// What the over under way may answer: `own` is the station's callsign,
// which never triggers, and a callsign sent as reliable text triggers only
// when `callsignMayTrigger` (not in an over that begins right after this
// station's own transmission: that is another parrot answering it).
struct AnswerRules {
    char own[callsignSize] = "";
    bool callsignMayTrigger = true;
};

struct Modem;

// callback_state is the Modem that heard the character or sends it.
void callbackNextRxChar(void *callback_state, char c);
char callbackNextTxChar(void *callback_state);
// A callsign decoded from reliable text by the modem `callback_state`.
void callbackCallsign(void *callback_state, const char *text, int length);
struct Modem;
// What the modem's callbacks held back for the main thread, said there.
void sayIgnoredText(Modem &m);

// Empties the text and puts the cursor at its start.
void clearText(TextChannel &text);
// Replaces the buffer with `message` (cut to fit) and restarts the cursor.
void setText(TextChannel &text, const char *message);
// Starts the transmission of the message with its closing carriage return,
// so that the character a receiver loses while it locks on is that one and
// the first copy of the message arrives whole (1600 loses one).
void leadWithTerminator(TextChannel &text);
// Starts the message after a lead-in of spaces and a carriage return: a
// receiver still locking on loses those, and the line it has then is ended
// before the first copy, which arrives whole.
void leadIn(TextChannel &text);
// True once one whole copy of the message has gone out after the lead-in.
bool wholeCopySent(const TextChannel &text);
// The over's text for the log, the page and the spot: its last whole
// message, else what it holds so far.
const char *overText(const TextChannel &text);
// The over's caller: the callsign sent as reliable text, else the first
// callsign of its text; never the station's own (`own`).
void callerCallsign(const TextChannel &text, const char *own, char *out, int capacity);
bool isOwnCallsign(const char *call, const char *own);
void setAnswerRules(AnswerRules &rules, const char *own, bool callsignMayTrigger);
// True when `message` (without its carriage returns) is a signal report in
// the form this station's answers carry: "SNR: 3.2 BER: 0.012 de VK5STN".
bool isSignalReport(const char *message);
