// The station's five-state receive/transmit state machine.
#pragma once

struct Station;
struct OverState;
struct TransmitPath;
struct StationConfig;
struct Modem;

// The state the command line asked to start in (STX with -t).
void startInState(OverState &over, int state);
// Before the first pass: no over's wait timed, nothing recorded.
void prepareStateMachine(OverState &over);
// The start-up transmission (-t): its beacon is opened before the
// transmitter is keyed. True when it is to be keyed; a file that cannot be
// played leaves the transmitter unkeyed, as nothing else would go out, and
// the station listening.
bool startTestTransmission(OverState &over, TransmitPath &path, const StationConfig &cfg, const Modem &txModem);
// The card frames a receive pass heard, towards --identseconds.
void countFramesHeard(OverState &over, int frames);
// The transmitter has been released: --identseconds counts from the end of
// the last transmission, whatever it sent, and an ident under way is sent.
void transmitterReleased(OverState &over, const StationConfig &cfg);
// The pass's last step: the state the step chose is the station's.
void advanceState(OverState &over);

// The state step of one pass, after the pass's receive or transmit work.
void stepStateMachine(Station &st);
// Once per tick: starts an ident or network-audio transmission when due.
void checkTransmitStart(Station &st);
// Every pass, with --identseconds: starts the ident once that many seconds
// of audio have been heard since the transmitter was last released.
void checkIdentSeconds(Station &st);
