// A C-Media CM108/CM119 USB sound card's HID GPIO line as the PTT: the
// cheapest radio interfaces key the transmitter through it. One 5-byte
// output report sets the line: {0, 0, iodata, iomask, 0}.
#pragma once

#include <cstddef>

// Descriptor of the open HID device; -1 while none is open.
extern int cm108_handle;

// Opens the device for writing; says (and goes on) when it is no hidraw node
// or no chip known to have the GPIO. False when it cannot be opened.
bool openCm108(const char *path);
// Sets the line (gpio 1 to 4; negative: the line is low while keyed). False,
// with a message, when the report was not written whole.
bool setCm108Ptt(const char *path, int gpio, bool keyed);
void closeCm108();
// The report that sets the line, in report[0..4].
void cm108Report(unsigned char report[5], int gpio, bool keyed);
