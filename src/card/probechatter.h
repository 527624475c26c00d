// The sound libraries' chatter while PortAudio lists the devices: ALSA
// complains of every card and plugin in its configuration that this machine
// lacks, JACK that no server runs. None of it is an error of the station's,
// and it would bury the help, the device list and a service's journal at
// every start, so it is hidden while the devices are probed, unless -v is
// given twice to see it.
#pragma once

// True when the command line holds -v twice (alone or among other flag
// letters: -v -v, -vv), read before the options are. One -v is the
// station's own diagnostics, which a service's journal keeps.
bool asksForProbeChatter(int argc, char **argv);
void hideProbeChatter();
// The libraries' own messages go to standard error again; one that repeats
// is said once and then with a count at most every few seconds.
void showLibraryMessages();
// ALSA messages seen so far, shown or counted (not those hidden during the
// probe): a read that added one came with an error of the device.
unsigned long libraryMessageCount();
// Says the count of repeats not yet said, before the process ends.
void sayRepeatedLibraryMessages();
