// Worker threads that demodulate the modems listening beside the over's one
// (--listen), so that each mode has a core of its own. A worker only runs
// what touches its modem alone; everything the modems share is decided on
// the main thread once all have finished the pass.
#pragma once

struct Modem;

using ModemWork = void (*)(Modem &m);

// One thread for every modem but one, started once before the first pass;
// none with a single modem.
void startModemWorkers(int modemCount, ModemWork work);
// Hands `beside` (at most one modem per worker) to the workers; they run
// `work` on them while the caller goes on with its own.
void beginBesideWork(Modem *const *beside, int count);
// Waits until the workers have done what beginBesideWork gave them.
void waitBesideWork();
// Ends and joins the workers (nothing when none was started).
void stopModemWorkers();
