// Opening the rig, PTT on and off, and closing it.
#include "keying/hamlib.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>

RIG *my_rig = nullptr;
static int rigLineFd = -1;
rig_model_t myrig_model = 0;
int retcode = 0;

// The rig is asked for its frequency from a thread of its own: one command
// at a time on its port.
static std::mutex rigLock;
// The descriptor of the line Hamlib opened to the rig, when it is one that can
// go away: a serial port (a USB adapter unplugged, a pty whose peer ended) or
// a stream connection (rigctld stopped). Rigs without a port of their own have
// none; a stale number from such a rig must not name stdin or some other file.
static int openedRigLine(RIG *rig) {
    const hamlib_port_t *port = &rig->state.rigport;
    const int fd = port->fd;
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) return -1;
    if (port->type.rig == RIG_PORT_SERIAL && S_ISCHR(info.st_mode)) return fd;
    if (port->type.rig == RIG_PORT_NETWORK && S_ISSOCK(info.st_mode)) return fd;
    return -1;
}

int hamlib_init(rig_model_t model, const char *portPath) {
    rig_set_debug(RIG_DEBUG_ERR);
    fprintf(stderr, "Kestrel: Calling Rig Init\n");
    my_rig = rig_init(model);
    if (my_rig == nullptr) {
        fprintf(stderr, "Kestrel: Hamlib Rig Init FAILED\n");
        return 1;
    }
    // A model without PTT of its own (the Dummy rig) refuses every PTT
    // command; told to key by CAT, the station keys through the rig.
    if (my_rig->caps->ptt_type == RIG_PTT_NONE) {
        const token_t token = rig_token_lookup(my_rig, "ptt_type");
        if (token != RIG_CONF_END) rig_set_conf(my_rig, token, "RIG");
    }
    char *pathname = my_rig->state.rigport.pathname;
    strncpy(pathname, portPath, 511);
    pathname[511] = '\0';
    retcode = rig_open(my_rig);
    if (retcode != 0) {
        const char *text = rigerror2(retcode);
        fprintf(stderr, "Kestrel: Hamlib rig_open: error = %.*s\n", static_cast<int>(strcspn(text, "\r\n")), text);
        return 2;
    }
    fprintf(stderr, "Kestrel: Hamlib Rig opened okay\n");
    rigLineFd = openedRigLine(my_rig);
    return 0;
}

// rigerror() hands back the library's saved debug output with the error's
// name (some fifteen lines); rigerror2() the name alone, and its first line
// is what the station prints.
static void printFirstLine(const char *prefix, const char *text, const char *suffix) {
    printf("%s%.*s%s", prefix, static_cast<int>(strcspn(text, "\r\n")), text, suffix);
}

static void setPtt(ptt_t ptt, const char *line) {
    printf("%s\n", line);
    std::lock_guard<std::mutex> guard(rigLock);
    retcode = rig_set_ptt(my_rig, RIG_VFO_A, ptt);
    if (retcode != 0) printFirstLine("rig_set_ptt: error = ", rigerror2(retcode), " \n");
    // The PTT lines go to standard output, which may be a pipe to a logger.
    fflush(stdout);
}

void hamlib_ptt_on() { setPtt(RIG_PTT_ON, "Kestrel: Setting rig PTT ON."); }
void hamlib_ptt_off() { setPtt(RIG_PTT_OFF, "Kestrel: Setting rig PTT OFF."); }

long long hamlib_frequency() {
    std::lock_guard<std::mutex> guard(rigLock);
    if (my_rig == nullptr) return 0;
    freq_t freq = 0;
    if (rig_get_freq(my_rig, RIG_VFO_CURR, &freq) != RIG_OK || freq <= 0) return 0;
    return static_cast<long long>(freq + 0.5);
}

const char *hamlib_sideband() {
    std::lock_guard<std::mutex> guard(rigLock);
    if (my_rig == nullptr) return "";
    rmode_t mode = RIG_MODE_NONE;
    pbwidth_t width = 0;
    if (rig_get_mode(my_rig, RIG_VFO_CURR, &mode, &width) != RIG_OK) return "";
    if (mode & (RIG_MODE_USB | RIG_MODE_PKTUSB | RIG_MODE_ECSSUSB)) return "USB";
    if (mode & (RIG_MODE_LSB | RIG_MODE_PKTLSB | RIG_MODE_ECSSLSB)) return "LSB";
    return "";
}

int hamlib_line() { return my_rig != nullptr ? rigLineFd : -1; }

void hamlib_close() {
    std::lock_guard<std::mutex> guard(rigLock);
    rigLineFd = -1;
    rig_close(my_rig);
    rig_cleanup(my_rig);
    my_rig = nullptr;
}
