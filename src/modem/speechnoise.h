// The random numbers codec2's speech decoder draws (the phases of unvoiced
// harmonics, the postfilter's noise) come from one generator for the whole
// process. Modems decoding side by side on several threads would share it in
// whatever order the threads ran, and the decoded speech would change from
// run to run; listening in several modes, each modem draws from its own.
#pragma once

// From here on this thread's decoding draws from `state`, a generator of
// the library's kind (seeded 1, as the library's own starts); nullptr: from
// the library's own again.
void drawSpeechNoiseFrom(unsigned long *state);
