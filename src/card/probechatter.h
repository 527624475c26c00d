// The sound libraries' chatter while PortAudio lists the devices: ALSA
// complains of every card and plugin in its configuration that this machine
// lacks, JACK that no server runs. None of it is an error of the station's,
// and it would bury the help and the device list, so it is hidden while the
// devices are probed, unless -v asks to see it.
#pragma once

// True when the command line holds -v (alone or among other flag letters),
// read before the options are.
bool asksForVerbose(int argc, char **argv);
void hideProbeChatter();
// The libraries' own messages go to standard error again; one that repeats
// is said once and then with a count at most every few seconds.
void showLibraryMessages();
// ALSA messages seen so far, shown or counted (not those hidden during the
// probe): a read that added one came with an error of the device.
unsigned long libraryMessageCount();
// Says the count of repeats not yet said, before the process ends.
void sayRepeatedLibraryMessages();
