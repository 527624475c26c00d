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
// True when the line behind fd has gone away: a port hung up or unplugged, a
// pty whose other end closed, a connection the far end ended.
bool lineHungUp(int fd);
