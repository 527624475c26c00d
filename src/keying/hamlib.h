// CAT keying through Hamlib.
#pragma once

#include <hamlib/rig.h>

#include <string>

extern RIG *my_rig;
extern rig_model_t myrig_model;
extern int retcode;

// 0 when the rig is open, 1 when rig_init failed, 2 when rig_open failed.
// With quick set, each exchange of the open is bounded as a PTT command is.
int hamlib_init(rig_model_t model, const char *portPath, bool quick = false);
// Another try, with a fresh handle, at opening the rig that hamlib_init
// named (its open failed, or it was closed): true when it is open.
bool hamlib_reopen();
// Print the PTT line and hand the command to the rig thread; neither waits.
void hamlib_ptt_on();
void hamlib_ptt_off();
// Closes the rig once its thread has stopped, within `seconds`; a rig that
// still holds the thread is left to the process's end (false).
bool hamlib_close(double seconds = 3.0);
// The descriptor of the rig's serial port or connection, -1 when it has none.
int hamlib_line();
// The open rig's frequency in hertz; 0 without a rig, when it will not say
// in a moment or when what it says is no frequency a radio tunes.
long long hamlib_frequency();
// "USB" or "LSB" for the open rig's mode, "" for any other or none.
const char *hamlib_sideband();

// The rig thread's calls, each bounded in time whatever the rig does.
int hamlibSetPtt(bool on);
long long hamlibReadFrequency();
std::string hamlibReadSideband();
// The PTT error line for a refused or timed-out command.
void hamlibSayPttError(int code);
