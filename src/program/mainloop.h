// The main loop: its preparation, the pass order and the one-second tick.
#pragma once

struct Station;

void prepareMainLoop(Station &st);
// One pass: one sound-card block received or transmitted, the state step and,
// once per second of audio, the tick. A lost card or keying line ends the
// pass where it was seen; runMainLoop then ends the program.
void runPass(Station &st);
void runMainLoop(Station &st);
