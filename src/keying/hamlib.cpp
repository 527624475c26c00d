// Opening the rig, PTT on and off, and closing it.
#include "keying/hamlib.h"

#include <cstdio>
#include <cstring>

RIG *my_rig = nullptr;
rig_model_t myrig_model = 0;
int retcode = 0;

int hamlib_init(rig_model_t model, const char *portPath) {
    rig_set_debug(RIG_DEBUG_ERR);
    fprintf(stderr, "Kestrel: Calling Rig Init\n");
    my_rig = rig_init(model);
    if (my_rig == nullptr) {
        fprintf(stderr, "Kestrel: Hamlib Rig Init FAILED\n");
        return 1;
    }
    char *pathname = my_rig->state.rigport.pathname;
    strncpy(pathname, portPath, 511);
    pathname[511] = '\0';
    retcode = rig_open(my_rig);
    if (retcode != 0) {
        fprintf(stderr, "Kestrel: Hamlib rig_open: error = %s\n", rigerror(retcode));
        return 2;
    }
    fprintf(stderr, "Kestrel: Hamlib Rig opened okay\n");
    return 0;
}

static void setPtt(ptt_t ptt, const char *line) {
    printf("%s\n", line);
    retcode = rig_set_ptt(my_rig, RIG_VFO_A, ptt);
    if (retcode != 0) printf("rig_set_ptt: error = %s \n", rigerror(retcode));
    // The PTT lines go to standard output, which may be a pipe to a logger.
    fflush(stdout);
}

void hamlib_ptt_on() { setPtt(RIG_PTT_ON, "Kestrel: Setting rig PTT ON."); }
void hamlib_ptt_off() { setPtt(RIG_PTT_OFF, "Kestrel: Setting rig PTT OFF."); }

void hamlib_close() {
    rig_close(my_rig);
    rig_cleanup(my_rig);
    my_rig = nullptr;
}
