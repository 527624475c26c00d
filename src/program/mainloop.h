// The main loop: its preparation, the pass order and the one-second tick.
#pragma once

struct Station;

void prepareMainLoop(Station &st);
// Applies what the listener and the rig watch queued since the last call:
// the flags triggered, recordAny and txFromNet, and the rig's frequency.
// Each pass begins with it.
void takeThreadEvents();
// One pass: one sound-card block received or transmitted, the state step and,
// once per second of audio, the tick. A lost card or keying line ends the
// pass where it was seen; runMainLoop then ends the program.
void runPass(Station &st);
void runMainLoop(Station &st);
