// The serial port whose RTS and DTR lines key the transmitter. The port
// carries no data; only its modem-control lines are used.
#pragma once

// Descriptor of the open port; -1 while none is open.
extern int com_handle;

int openComPort(const char *name);
void closeComPort();
void raiseRTS();
void raiseDTR();
void lowerRTS();
void lowerDTR();
