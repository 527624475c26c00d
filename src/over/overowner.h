// Which of the listening modems owns the over. Alone, the one modem owns
// every over. With --listen the first modem to lock on takes the over. A
// modem can claim sync on noise or on another mode's signal, and then
// decodes noise: while the over is not yet confirmed, an owner that loses its
// lock or decodes noise hands the over to a modem that hears a signal (or,
// having lost its lock, to any that holds one); a confirmed over whose modem
// decodes noise while another hears a signal ends there, and the next over is
// the other's. So no such claim keeps an over from the mode really there.
#pragma once

struct Station;
struct Modem;
struct ModemSet;

// The modems just opened: alone, the one modem owns every over; with others,
// none owns one until it locks on. Idents and tests go out in the first's mode.
void startOvers(ModemSet &set);
// Before the modems close: none owns, would take or sends an over.
void endOvers(ModemSet &set);

// Per pass, for every modem that does not own the over: its own lock-on,
// counted as the state machine counts the owner's.
void trackLockOn(Station &st);
// The over's sync for the state machine: the owner's, or without an owner
// the sync of the modem that would take the next over.
void settleOverSync(Station &st);
// The candidate becomes the owner (nothing changes when there is one).
void takeOver(Station &st);
// In an over not yet confirmed: the over goes to the modem that has held a
// lock longest, with the time it has heard (its text is its own); false when
// none holds one.
bool handOver(Station &st);
// The owner decodes noise while another modem hears a signal.
bool overGoesElsewhere(Station &st);
// The over ended: no modem owns the next one yet.
void releaseOver(Station &st);
