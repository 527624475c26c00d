/* The library work of the station's passes and nothing else, for the bench
 * to measure the station against: the modem opened as the station opens it,
 * and per block of card audio
 *   rx: the left channel of 48 kHz stereo to the modem rate (the station's
 *       converter), then freedv_rx in freedv_nin steps;
 *   tx: freedv_tx of the next 8 kHz speech, then the modem rate to 48 kHz,
 *       laid out as stereo.
 * Usage: bare_loop rx|tx MODE CARDRATE IN OUT
 *   rx reads raw 16-bit stereo at CARDRATE from IN; tx reads 8 kHz mono
 *   speech (any file libsndfile reads) from IN and writes raw stereo to OUT.
 *   For rx MODE may list several modes (700D,700E,1600): one conversion per
 *   block of the first mode's length feeds every modem, each with its own
 *   FIFO and nin, as a station listening in all of them at once.
 * Prints "cpu_seconds blocks peak_rss_kb": the loop's CPU time alone, and
 * this program's own peak resident memory (VmHWM, which starts afresh at
 * exec; getrusage's ru_maxrss would carry the peak of the process that
 * started it). */
#include <codec2/codec2_fifo.h>
#include <codec2/freedv_api.h>
#include <samplerate.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static struct freedv *openLikeTheStation(int mode) {
    struct freedv *f;
    if (mode == FREEDV_MODE_700D || mode == FREEDV_MODE_700E) {
        struct freedv_advanced adv;
        memset(&adv, 0, sizeof adv);
        f = freedv_open_advanced(mode, &adv);
        freedv_set_sync(f, FREEDV_SYNC_AUTO);
        freedv_set_eq(f, 0);
        freedv_set_clip(f, 1);
        freedv_set_tx_bpf(f, 1);
    } else {
        f = freedv_open(mode);
    }
    if (f == NULL) return NULL;
    if (mode == FREEDV_MODE_700D) freedv_set_phase_est_bandwidth_mode(f, 0);
    freedv_set_squelch_en(f, 1);
    freedv_set_snr_squelch_thresh(f, 0.3f); /* the station's default */
    return f;
}

static int modeNamed(const char *name) {
    if (strcmp(name, "1600") == 0) return FREEDV_MODE_1600;
    if (strcmp(name, "700C") == 0) return FREEDV_MODE_700C;
    if (strcmp(name, "700D") == 0) return FREEDV_MODE_700D;
    if (strcmp(name, "700E") == 0) return FREEDV_MODE_700E;
    return -1;
}

#define MAX_MODES 4

/* Modes of a comma-separated list; their count, or -1 for a bad name. */
static int modesNamed(const char *list, int *modes) {
    char copy[64];
    int count = 0;
    snprintf(copy, sizeof copy, "%s", list);
    for (char *save = NULL, *name = strtok_r(copy, ",", &save); name != NULL; name = strtok_r(NULL, ",", &save)) {
        if (count == MAX_MODES || (modes[count] = modeNamed(name)) < 0) return -1;
        count++;
    }
    return count > 0 ? count : -1;
}

/* VmHWM in kB, or -1. */
static long peakResidentKb(void) {
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (status != NULL && fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, NULL, 10);
    if (status != NULL) fclose(status);
    return kb;
}

static double cpuSeconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The station's conversion: shorts to floats, one src_process, back. */
static int convert(SRC_STATE *src, short *out, const short *in, double ratio, int outMax, int inCount,
                   float *fin, float *fout) {
    SRC_DATA d;
    memset(&d, 0, sizeof d);
    src_short_to_float_array(in, fin, inCount);
    d.data_in = fin;
    d.data_out = fout;
    d.input_frames = inCount;
    d.output_frames = outMax;
    d.src_ratio = ratio;
    if (src_process(src, &d) != 0) return 0;
    src_float_to_short_array(fout, out, (int)d.output_frames_gen);
    return (int)d.output_frames_gen;
}

int main(int argc, char **argv) {
    int modes[MAX_MODES];
    const int nModes = argc == 6 ? modesNamed(argv[2], modes) : -1;
    if (argc != 6 || (strcmp(argv[1], "rx") != 0 && strcmp(argv[1], "tx") != 0) || nModes < 0 ||
        (nModes > 1 && strcmp(argv[1], "rx") != 0)) {
        fprintf(stderr, "usage: bare_loop rx|tx 1600|700C|700D|700E[,MODE...] CARDRATE IN OUT\n");
        return 2;
    }
    const int rx = strcmp(argv[1], "rx") == 0;
    const int cardRate = atoi(argv[3]);
    struct freedv *fs[MAX_MODES];
    for (int m = 0; m < nModes; m++) {
        fs[m] = openLikeTheStation(modes[m]);
        if (fs[m] == NULL || cardRate <= 0) {
            fprintf(stderr, "bare_loop: cannot open the modem\n");
            return 1;
        }
    }
    struct freedv *f = fs[0];
    const int fsm = freedv_get_modem_sample_rate(f);
    const int n8m = freedv_get_n_nom_modem_samples(f);
    const int n48 = (int)((long long)n8m * cardRate / fsm);
    const int nspeech = freedv_get_n_speech_samples(f);
    int maxSpeech = freedv_get_n_max_speech_samples(f);
    int maxModem = freedv_get_n_max_modem_samples(f);
    for (int m = 1; m < nModes; m++) {
        if (freedv_get_n_max_speech_samples(fs[m]) > maxSpeech) maxSpeech = freedv_get_n_max_speech_samples(fs[m]);
        if (freedv_get_n_max_modem_samples(fs[m]) > maxModem) maxModem = freedv_get_n_max_modem_samples(fs[m]);
    }
    int err = 0;
    SRC_STATE *src = src_new(SRC_SINC_FASTEST, 1, &err);
    short *stereo = calloc((size_t)n48 * 2, sizeof(short));
    short *card = calloc((size_t)n48 * 2, sizeof(short));
    short *modem = calloc((size_t)maxModem * 2 + (size_t)n8m * 2, sizeof(short));
    short *speech = calloc((size_t)maxSpeech + (size_t)nspeech, sizeof(short));
    float *fin = calloc((size_t)n48 * 2 + (size_t)maxModem, sizeof(float));
    float *fout = calloc((size_t)n48 * 2 + (size_t)maxModem, sizeof(float));
    long blocks = 0;
    double start, used;

    if (rx) {
        FILE *in = fopen(argv[4], "rb");
        struct FIFO *fifos[MAX_MODES];
        for (int m = 0; m < nModes; m++) fifos[m] = codec2_fifo_create(4 * n8m + 2 * maxModem);
        if (in == NULL) {
            perror(argv[4]);
            return 1;
        }
        start = cpuSeconds();
        while (fread(stereo, sizeof(short) * 2, (size_t)n48, in) == (size_t)n48) {
            for (int j = 0; j < n48; j++) card[j] = stereo[2 * j];
            const int got = convert(src, modem, card, (double)fsm / cardRate, n8m * 2, n48, fin, fout);
            for (int m = 0; m < nModes; m++) codec2_fifo_write(fifos[m], modem, got);
            for (int m = 0; m < nModes; m++) {
                int nin = freedv_nin(fs[m]);
                while (codec2_fifo_read(fifos[m], modem, nin) == 0) {
                    freedv_rx(fs[m], speech, modem);
                    nin = freedv_nin(fs[m]);
                }
            }
            blocks++;
        }
        used = cpuSeconds() - start;
        fclose(in);
        for (int m = 0; m < nModes; m++) codec2_fifo_destroy(fifos[m]);
    } else {
        SF_INFO info;
        memset(&info, 0, sizeof info);
        SNDFILE *in = sf_open(argv[4], SFM_READ, &info);
        FILE *out = fopen(argv[5], "wb");
        if (in == NULL || out == NULL || info.channels != 1) {
            fprintf(stderr, "bare_loop: cannot open %s (8 kHz mono) or %s\n", argv[4], argv[5]);
            return 1;
        }
        start = cpuSeconds();
        while (sf_read_short(in, speech, nspeech) == nspeech) {
            freedv_tx(f, modem, speech);
            const int got = convert(src, card, modem, (double)cardRate / fsm, n48, n8m, fin, fout);
            for (int j = 0; j < got; j++) stereo[2 * j] = stereo[2 * j + 1] = card[j];
            fwrite(stereo, sizeof(short) * 2, (size_t)got, out);
            blocks++;
        }
        used = cpuSeconds() - start;
        sf_close(in);
        fclose(out);
    }
    printf("%.6f %ld %ld\n", used, blocks, peakResidentKb());
    src_delete(src);
    for (int m = 0; m < nModes; m++) freedv_close(fs[m]);
    free(stereo);
    free(card);
    free(modem);
    free(speech);
    free(fin);
    free(fout);
    return 0;
}
