// The main loop: its preparation, the pass order and the one-second tick.
#pragma once

struct Station;

void prepareMainLoop(Station &st);
// One pass: one sound-card block received or transmitted, the state step and,
// once per second of audio, the tick.
void runPass(Station &st);
void runMainLoop(Station &st);
