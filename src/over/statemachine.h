// The station's five-state receive/transmit state machine.
#pragma once

struct Station;

// The state step of one pass, after the pass's receive or transmit work.
void stepStateMachine(Station &st);
// Once per tick: starts an ident or network-audio transmission when due.
void checkTransmitStart(Station &st);
// Every pass, with --identseconds: starts the ident once that many seconds
// of audio have been heard since the transmitter was last released.
void checkIdentSeconds(Station &st);
