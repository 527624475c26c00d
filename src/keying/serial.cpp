// Serial port open, settings and modem-control lines.
#include "keying/serial.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int com_handle = -1;

int openComPort(const char *name) {
    if (com_handle != -1) closeComPort();
    // No O_NOCTTY: the port is opened the way the station always has.
    com_handle = open(name, O_RDWR | O_NONBLOCK);
    if (com_handle == -1) return -1;

    struct termios t {};
    if (tcgetattr(com_handle, &t) != 0) {
        closeComPort();
        return -1;
    }
    // Raw 8-bit, receiver on, modem lines ignored for carrier; no speed bits
    // are set and HUPCL stays clear, so closing never drops the lines itself.
    t.c_iflag = IGNBRK | IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_lflag = 0;
    if (tcsetattr(com_handle, TCSANOW, &t) != 0) {
        closeComPort();
        return -1;
    }
    return 0;
}

void closeComPort() {
    close(com_handle);
    com_handle = -1;
}

static void setModemLine(unsigned long request, int bit) {
    if (com_handle == -1) return;
    // A port without modem lines (a pty, some USB adapters) refuses the call;
    // keying carries on through the other means.
    (void)ioctl(com_handle, request, &bit);
}

void raiseRTS() { setModemLine(TIOCMBIS, TIOCM_RTS); }
void raiseDTR() { setModemLine(TIOCMBIS, TIOCM_DTR); }
void lowerRTS() { setModemLine(TIOCMBIC, TIOCM_RTS); }
void lowerDTR() { setModemLine(TIOCMBIC, TIOCM_DTR); }
