// speak_report: synthesises the spoken report a number of times with the
// station's own code, so that callgrind can count what one costs
// (make bench --small-board), and what its first piece of speech costs (the
// answer's delay): `speak_report N` or `speak_report first`. Prints the
// speech's length.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "over/spokenreport.h"

namespace {

long samplesMade = 0;
bool firstOnly = false;

void count(const short *, size_t samples) {
    samplesMade += static_cast<long>(samples);
    // The first piece is all the answer waits for.
    if (firstOnly) exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    firstOnly = argc > 1 && strcmp(argv[1], "first") == 0;
    const int reports = argc > 1 && !firstOnly ? atoi(argv[1]) : 1;
    if (reports < 1 || !initSpokenReport()) return 1;
    char text[160];
    spokenReportText(12.3f, 0.012f, "VK5TST", text, sizeof text);
    for (int i = 0; i < reports; i++)
        if (!synthesiseReport(text, count)) return 1;
    printf("reports: %d\nspeech_seconds: %.2f\n", reports, static_cast<double>(samplesMade) / reports / 8000.0);
    closeSpokenReport();
    return 0;
}
