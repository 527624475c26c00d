// Watching the keying lines that can go away under the station: the serial
// port of RTS/DTR keying and the port or connection of a Hamlib rig.
#pragma once

struct Station;

// Once a second: a line that has gone away is a lost means, like a lost
// sound card: every other means released, one line, status 1.
void checkKeyingLines(Station &st);
