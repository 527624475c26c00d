/* A transceiver on a JACK server, for tests: plays a file into another
 * client's input ports and records what that client's output ports send,
 * at the server's own pace.
 *
 * usage: jack_radio --peer CLIENT --play FILE --record FILE --seconds S
 *
 * FILE is raw interleaved stereo S16_LE at the server's rate; past its end
 * the radio plays silence. The peer's ports are "CLIENT:in_0", "in_1",
 * "out_0" and "out_1" (PortAudio's names); the radio waits up to 20 s for
 * them to appear. It records for S seconds of the server's frames, writes
 * the recording (stereo S16_LE) and prints one line:
 *   frames F wall W
 * F frames went through in W seconds of wall time. */
#include <jack/jack.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static jack_port_t *outPort[2], *inPort[2];
static short *playData;
static size_t playFrames, playAt;
static short *recordData;
static size_t recordFrames, recordAt;
static volatile int connected, finished;

static int process(jack_nframes_t n, void *arg) {
    (void)arg;
    jack_default_audio_sample_t *out[2], *in[2];
    for (int c = 0; c < 2; c++) {
        out[c] = jack_port_get_buffer(outPort[c], n);
        in[c] = jack_port_get_buffer(inPort[c], n);
    }
    if (!connected) {
        for (int c = 0; c < 2; c++) memset(out[c], 0, n * sizeof out[c][0]);
        return 0;
    }
    for (jack_nframes_t i = 0; i < n; i++) {
        for (int c = 0; c < 2; c++) {
            out[c][i] = playAt < playFrames ? playData[2 * playAt + c] / 32768.0f : 0.0f;
            if (recordAt < recordFrames) {
                float v = roundf(in[c][i] * 32768.0f);
                v = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
                recordData[2 * recordAt + c] = (short)v;
            }
        }
        if (playAt < playFrames) playAt++;
        if (recordAt < recordFrames) recordAt++;
    }
    if (recordAt >= recordFrames) finished = 1;
    return 0;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int connectPorts(jack_client_t *client, const char *peer) {
    char name[256];
    for (int tries = 0; tries < 200; tries++) {
        int done = 0;
        for (int c = 0; c < 2; c++) {
            snprintf(name, sizeof name, "%s:in_%d", peer, c);
            if (jack_port_by_name(client, name) == NULL) break;
            snprintf(name, sizeof name, "%s:out_%d", peer, c);
            if (jack_port_by_name(client, name) == NULL) break;
            done++;
        }
        if (done == 2) {
            for (int c = 0; c < 2; c++) {
                snprintf(name, sizeof name, "%s:in_%d", peer, c);
                if (jack_connect(client, jack_port_name(outPort[c]), name) != 0) return -1;
                snprintf(name, sizeof name, "%s:out_%d", peer, c);
                if (jack_connect(client, name, jack_port_name(inPort[c])) != 0) return -1;
            }
            return 0;
        }
        usleep(100000);
    }
    return -1;
}

static short *readAll(const char *path, size_t *frames) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    short *data = malloc(bytes > 0 ? (size_t)bytes : 4);
    *frames = fread(data, 4, (size_t)bytes / 4, f);
    fclose(f);
    return data;
}

int main(int argc, char **argv) {
    const char *peer = "PortAudio", *play = NULL, *record = NULL;
    double seconds = 10.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--peer") == 0) peer = argv[i + 1];
        else if (strcmp(argv[i], "--play") == 0) play = argv[i + 1];
        else if (strcmp(argv[i], "--record") == 0) record = argv[i + 1];
        else if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
        else {
            fprintf(stderr, "jack_radio: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (play == NULL || record == NULL) {
        fprintf(stderr, "usage: jack_radio --peer CLIENT --play FILE --record FILE --seconds S\n");
        return 2;
    }
    playData = readAll(play, &playFrames);
    if (playData == NULL) {
        fprintf(stderr, "jack_radio: cannot read %s\n", play);
        return 1;
    }
    jack_client_t *client = jack_client_open("kestrel_radio", JackNoStartServer, NULL);
    if (client == NULL) {
        fprintf(stderr, "jack_radio: no JACK server\n");
        return 1;
    }
    recordFrames = (size_t)(seconds * jack_get_sample_rate(client));
    recordData = calloc(recordFrames * 2, sizeof(short));
    const char *names[2][2] = {{"to_rx_L", "to_rx_R"}, {"from_tx_L", "from_tx_R"}};
    for (int c = 0; c < 2; c++) {
        outPort[c] = jack_port_register(client, names[0][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        inPort[c] = jack_port_register(client, names[1][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    }
    jack_set_process_callback(client, process, NULL);
    if (jack_activate(client) != 0 || connectPorts(client, peer) != 0) {
        fprintf(stderr, "jack_radio: cannot connect to %s's ports\n", peer);
        return 1;
    }
    connected = 1;
    const double start = now();
    while (!finished) usleep(20000);
    const double wall = now() - start;
    jack_deactivate(client);
    jack_client_close(client);
    FILE *f = fopen(record, "wb");
    if (f == NULL || fwrite(recordData, 4, recordFrames, f) != recordFrames || fclose(f) != 0) {
        fprintf(stderr, "jack_radio: cannot write %s\n", record);
        return 1;
    }
    printf("frames %zu wall %.3f\n", recordFrames, wall);
    return 0;
}
