// Watching the keying lines that can go away under the station: the serial
// port of RTS/DTR keying and the port or connection of a Hamlib rig.
#pragma once

struct Station;

// Once a second: a line that has gone away is a lost means (keying.h), like
// a lost sound card.
void checkKeyingLines(Station &st);
