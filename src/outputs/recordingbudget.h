// The recording budget (--keepdays, --keepmb): after each over the oldest of
// the station's own recordings go until both limits hold. Only the three
// files of an over, named as the station names them, are ever removed;
// symbolic links and every other file in the directory are left alone.
#pragma once

struct Station;

void keepRecordingsInBudget(Station &st);
