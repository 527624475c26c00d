// The over's recordings: from the radio (8 kHz WAV), the decoded speech
// (WAV) and the raw codec frames, made when recording starts and closed at
// the over's end.
#pragma once

#include <sndfile.h>

#include "outputs/reports.h"

struct Station;
struct Modem;

void startRecording(Station &st);
// One modem frame's k samples from the radio, its decoded speech and its
// codec bits, for the files that are open: they reach the files once a
// second of audio has gathered, and at close.
void writeRecordings(Station &st, const Modem &m, int k);
void closeRecordings(Station &st, ReportKind report);
SNDFILE *openRecFile(int fd, const char *fileName, int sfFs);
void getTimeStr(char *timeStr);
