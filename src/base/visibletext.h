// Text from outside the station (the air, the network, a server) as the
// console shows it: every byte that a terminal could act on is written out
// as an escape, so that such text can neither start a line of its own nor
// colour, move or clear anything on the operator's terminal.
#pragma once

#include <cstddef>
#include <string>

// Printable ASCII as it is, a backslash doubled, \r \n \t as such and every
// other byte (controls, DEL, anything above 0x7e) as \xNN.
std::string visibleText(const char *text, size_t length);
std::string visibleText(const char *text);
std::string visibleText(const std::string &text);
