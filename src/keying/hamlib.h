// CAT keying through Hamlib.
#pragma once

#include <hamlib/rig.h>

extern RIG *my_rig;
extern rig_model_t myrig_model;
extern int retcode;

// 0 when the rig is open, 1 when rig_init failed, 2 when rig_open failed.
int hamlib_init(rig_model_t model, const char *portPath);
void hamlib_ptt_on();
void hamlib_ptt_off();
void hamlib_close();
// The descriptor of the rig's serial port or connection, -1 when it has none.
int hamlib_line();
// The open rig's frequency in hertz; 0 without a rig or when it will not say.
long long hamlib_frequency();
// "USB" or "LSB" for the open rig's mode, "" for any other or none.
const char *hamlib_sideband();
