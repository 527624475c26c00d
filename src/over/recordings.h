// The over's recordings: from the radio (8 kHz WAV), the decoded speech
// (WAV) and the raw codec frames, made when recording starts and closed at
// the over's end.
#pragma once

#include <sndfile.h>

#include "outputs/reports.h"
#include "over/recordingstate.h"

struct Station;
struct StationConfig;
struct OutputState;
struct Modem;

void startRecording(Station &st);
// One modem frame's k samples from the radio, its decoded speech and its
// codec bits, for the files that are open: they reach the files once a
// second of audio has gathered, and at close.
void writeRecordings(Station &st, const Modem &m, int k);
// Writes what is held, closes the files and sends the report (none with
// noReport); the raw file's name is the settings'.
void closeRecordings(RecordingState &rec, const StationConfig &cfg, const OutputState &outputs, ReportKind report);
SNDFILE *openRecFile(int fd, const char *fileName, int sfFs);
void getTimeStr(char *timeStr);
