// Serial port open, settings and modem-control lines.
#include "keying/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

int com_handle = -1;

// A session leader without a terminal (a service under systemd, a process
// started by setsid) takes the first terminal it opens without O_NOCTTY as its
// controlling terminal: a peer that goes away then hangs it up and sends the
// station SIGHUP, as if its operator had logged out. The port is the keying
// line and nothing more, so it is given up at once. Giving it up as session
// leader sends SIGHUP to the foreground group, which is the station itself:
// that one is ignored while it lasts.
static void giveUpControllingTerminal(int fd) {
    const pid_t self = getpid();
    if (getsid(0) != self || tcgetsid(fd) != self) return;
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &before);
    (void)ioctl(fd, TIOCNOTTY);
    sigaction(SIGHUP, &before, nullptr);
}

int openComPort(const char *name) {
    if (com_handle != -1) closeComPort();
    // No O_NOCTTY: the port is opened the way the station always has, and a
    // terminal it became is given up straight after.
    com_handle = open(name, O_RDWR | O_NONBLOCK);
    if (com_handle == -1) return -1;
    giveUpControllingTerminal(com_handle);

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

bool lineHungUp(int fd) {
    if (fd < 0) return false;
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLRDHUP;
    if (poll(&p, 1, 0) != 1) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0;
}
