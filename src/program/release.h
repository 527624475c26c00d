// kestrel --release: what a service manager runs after the station, however
// it ended, to unkey every means its options name.
#pragma once

// Reads only the keying options (whatever else on the command line is
// wrong), releases those means and returns the exit status.
int releaseNamedMeans(int argc, char **argv);
