// The FreeDV Reporter client: libwebsockets carries the WebSocket; the
// Engine.IO and socket.io framing on top of it is this file's.
//
// Engine.IO text frames: "0{...}" the server's open packet, "2" its ping,
// answered "3"; "1" a close. socket.io inside them: "40{auth}" connects,
// "40{...}" the server's acknowledgement, "42[name,{...}]" an event, "41" a
// disconnect, "44{...}" a refused connection.
#include "outputs/reporter.h"

#include <libwebsockets.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/visibletext.h"
#include "outputs/happyeyeballs.h"
#include "outputs/linkerror.h"

namespace {

constexpr size_t queueLimit = 64;
// Back-off: the first retries come as FreeDV's own client makes them, so
// that a station is back on the map within seconds of the service's
// return; a service that keeps failing is then tried less and less often,
// up to once a minute. Each wait is shortened by up to a fifth at random,
// so that stations cut off together do not all come back together.
constexpr int quickRetries = 6;
constexpr double quickRetrySeconds = 5.0, longestBackoffSeconds = 60.0;
// A connection that reported this long ends the back-off: one that is
// accepted and then dropped at once is a failure like any other.
constexpr lws_usec_t stayedUp = 30 * LWS_US_PER_SEC;
constexpr lws_usec_t sayReportingAfter = 5 * LWS_US_PER_SEC;
// What the service may send in a second: more is no service's, and the
// station stops reading it (the service sends a reporting station its
// pings and little else).
constexpr int framesPerSecondLimit = 200;
constexpr size_t bytesPerSecondLimit = 2 * 1024 * 1024;
// At most one rx_report in this time, whoever the caller.
constexpr auto heardInterval = std::chrono::seconds(3);
// A host with several addresses: the next is tried this long after the last.
constexpr int staggerMs = 250;
// Each step of a connection (TCP, the WebSocket handshake) is timed out by
// the library; from the handshake to the server's connection_successful
// event, by the station.
constexpr unsigned stepLimitSeconds = 15;
constexpr lws_usec_t connectLimit = 15 * LWS_US_PER_SEC;
// The server's ping interval and timeout are taken within these bounds (ms):
// a value out of them is the bound, so no server turns the watchdog off.
constexpr long long shortestPingMs = 1000, longestPingMs = 60000, defaultPingMs = 25000;
// Frames are held up to this size; a longer one (the service's roster) is
// read to its end and dropped.
constexpr size_t frameLimit = 65536;
// The Debian CA bundle, the system's store of trusted certificates.
const char systemCaFile[] = "/etc/ssl/certs/ca-certificates.crt";
const char socketIoPath[] = "/socket.io/?EIO=4&transport=websocket";

enum class Link { idle, connecting, open, reporting };

struct Reporter {
    ReporterSettings settings;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    bool running = false;

    // Shared with the audio loop, under the lock: the context is woken from
    // there, so it is made and destroyed under the lock too.
    std::mutex lock;
    lws_context *context = nullptr;
    std::deque<std::string> queue;
    bool dropping = false;
    // Sent at every connection; what is queued is sent only while reporting.
    bool reporting = false;
    long long frequencyHz = 0;
    std::string sideband;
    std::string mode;
    bool transmitting = false;
    std::chrono::steady_clock::time_point lastHeardSent{};

    // The client thread's own.
    lws *wsi = nullptr;
    Link link = Link::idle;
    std::deque<std::string> outbox;
    std::string hostHeader;
    std::string frame;
    size_t frameSize = 0;
    lws_usec_t since = 0;
    lws_usec_t lastHeard = 0;
    lws_usec_t silenceLimit = 0;
    lws_usec_t reportingSince = 0;
    // Failures since the last connection that stayed up.
    int failures = 0;
    std::minstd_rand jitter{std::random_device{}()};
    // The cause of the failure said last: a failure with the same cause is
    // not said again. A connection after a failure is said only once it has
    // lasted a while.
    std::string causeSaid;
    bool reportingUnsaid = false;
    bool malformedSaid = false;
    // The TLS library refused the server's certificate on this attempt, or
    // saw one at all.
    bool certificateRefused = false;
    bool certificateSeen = false;
    // This attempt's address, when the name has several: the one that
    // answered first.
    std::string address;
    // What the server sent in the current second.
    lws_usec_t windowStart = 0;
    int windowFrames = 0;
    size_t windowBytes = 0;
    lws_sorted_usec_list_t retry {};
    lws_sorted_usec_list_t watchdog {};
};

// Never destroyed: a client thread still resolving a host name when the
// station stops is left to end with the process.
Reporter &reporter = *new Reporter;
// How long the station's stop waits for the client thread.
constexpr auto stopWait = std::chrono::seconds(2);

// "Reporter: <before> HOST:PORT<after>"
void say(const char *before, const std::string &after) {
    logLine(logInfo, "Reporter: %s %s:%d%s\n", before, reporter.settings.host.c_str(), reporter.settings.port,
            after.c_str());
}

std::string authJson() {
    const ReporterSettings &s = reporter.settings;
    // report_wo: the station reports and never reads the roster.
    return "{\"role\":\"report_wo\",\"callsign\":" + jsonString(s.callsign) + ",\"grid_square\":" +
           jsonString(s.grid) + ",\"version\":" + jsonString(s.version) +
           ",\"os\":\"linux\",\"rx_only\":false,\"protocol_version\":2}";
}

std::string eventFrame(const char *event, const std::string &json) {
    return std::string("42[") + jsonString(event) + "," + json + "]";
}

// The number after "name": in a JSON object, within [low, high]; fallback
// when absent or no number.
long long jsonNumber(const std::string &json, const char *name, long long low, long long high, long long fallback) {
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) return fallback;
    const char *start = json.c_str() + at + key.size();
    char *end = nullptr;
    const long long value = strtoll(start, &end, 10);
    if (end == start) return fallback;
    return std::min(std::max(value, low), high);
}

std::string freqFrame(long long hz, const std::string &sideband) {
    return eventFrame("freq_change", "{\"freq\":" + std::to_string(hz) + ",\"sideband\":" + jsonString(sideband) + "}");
}

std::string txFrame(const std::string &mode, bool on) {
    return eventFrame("tx_report",
                      "{\"mode\":" + jsonString(mode) + ",\"transmitting\":" + (on ? "true" : "false") + "}");
}

void connectNow(lws_sorted_usec_list_t *);

void scheduleRetry() {
    const double seconds = retryDelaySeconds(++reporter.failures,
                                             std::uniform_real_distribution<double>(0.0, 1.0)(reporter.jitter));
    lws_sul_schedule(reporter.context, 0, &reporter.retry, connectNow,
                     static_cast<lws_usec_t>(seconds * LWS_US_PER_SEC));
}

// A failure is said when its cause differs from the last one said.
void linkLost(const char *why) {
    if (reporter.link == Link::idle) return;
    const bool wasReporting = reporter.link == Link::reporting;
    const bool longEnough = wasReporting && lws_now_usecs() - reporter.reportingSince >= stayedUp;
    reporter.wsi = nullptr;
    reporter.link = Link::idle;
    reporter.outbox.clear();
    reporter.frame.clear();
    reporter.frameSize = 0;
    {
        std::lock_guard<std::mutex> guard(reporter.lock);
        reporter.reporting = false;
        reporter.queue.clear();
    }
    reporter.address.clear();
    if (reporter.stopping) return;
    if (longEnough) {
        reporter.failures = 0;
        reporter.causeSaid.clear();
    }
    if (why != reporter.causeSaid) {
        reporter.causeSaid = why;
        if (wasReporting && !reporter.reportingUnsaid)
            say("connection to", std::string(" lost (") + why + "); reconnecting");
        else
            say("cannot report to", std::string(" (") + why + "); trying again, at longest every minute");
    }
    reporter.reportingUnsaid = false;
    scheduleRetry();
}

// Only a connection whose WebSocket is up is dropped: it is no longer the
// station's, and its next callback closes it.
void drop(const char *why) {
    lws *old = reporter.wsi;
    linkLost(why);
    if (old != nullptr) lws_callback_on_writable(old);
}

// A name with several addresses is raced for the first that answers, which
// the library then connects to; a single address is the library's to try.
bool chooseAddress() {
    std::string why;
    const std::vector<std::string> addresses = hostAddresses(reporter.settings.host, reporter.settings.port, why);
    if (addresses.size() == 1) return true;
    if (!addresses.empty())
        reporter.address = firstAnswering(addresses, reporter.settings.port, staggerMs,
                                          static_cast<int>(connectLimit / 1000), reporter.stopping, why);
    if (!reporter.address.empty() || reporter.stopping) return true;
    reporter.link = Link::connecting;
    linkLost(why.c_str());
    return false;
}

void connectNow(lws_sorted_usec_list_t *) {
    if (reporter.stopping || reporter.link != Link::idle) return;
    if (!chooseAddress() || reporter.stopping) return;
    lws_client_connect_info info {};
    info.context = reporter.context;
    info.address = reporter.address.empty() ? reporter.settings.host.c_str() : reporter.address.c_str();
    info.port = reporter.settings.port;
    info.path = socketIoPath;
    // Host names the port unless it is the scheme's own. No Origin: it is a
    // browser page's, and the library's guess at one (the scheme without the
    // port, and a scheme that differs between its versions) is refused by
    // servers that hold it against their own address.
    const int schemePort = reporter.settings.tls ? 443 : 80;
    reporter.hostHeader = reporter.settings.host;
    if (reporter.settings.port != schemePort) reporter.hostHeader += ":" + std::to_string(reporter.settings.port);
    info.host = reporter.hostHeader.c_str();
    info.ietf_version_or_minus_one = -1;
    info.local_protocol_name = "kestrel-reporter";
    info.pwsi = &reporter.wsi;
    if (reporter.settings.tls) info.ssl_connection = LCCSCF_USE_SSL;
    reporter.link = Link::connecting;
    reporter.since = lws_now_usecs();
    reporter.malformedSaid = false;
    reporter.certificateRefused = false;
    reporter.certificateSeen = false;
    reporter.windowStart = reporter.since;
    reporter.windowFrames = 0;
    reporter.windowBytes = 0;
    if (lws_client_connect_via_info(&info) == nullptr) linkLost("no connection could be started");
}

// A connection still being made when the library's step limit has passed
// ended by that limit: the server did not answer in time.
bool stepTimedOut() {
    return reporter.link == Link::connecting && lws_now_usecs() - reporter.since >= connectLimit;
}

// A server that accepts and then says nothing, or stops pinging, is dropped.
void checkSilence(lws_sorted_usec_list_t *) {
    const lws_usec_t now = lws_now_usecs();
    if (reporter.link == Link::open) {
        if (now - reporter.since > connectLimit) drop("the server did not answer");
    } else if (reporter.link == Link::reporting && reporter.silenceLimit > 0 &&
               now - reporter.lastHeard > reporter.silenceLimit) {
        drop("the server fell silent");
    } else if (reporter.link == Link::reporting && reporter.reportingUnsaid &&
               now - reporter.reportingSince >= sayReportingAfter) {
        // A connection after a failure is said once it has stayed up a
        // while: one that a server drops at once is a failure like the last.
        reporter.reportingUnsaid = false;
        say("reporting to", " as " + reporter.settings.callsign);
    }
    if (!reporter.stopping)
        lws_sul_schedule(reporter.context, 0, &reporter.watchdog, checkSilence, LWS_US_PER_SEC);
}

void queueOut(const std::string &text) {
    reporter.outbox.push_back(text);
    if (reporter.wsi != nullptr) lws_callback_on_writable(reporter.wsi);
}

void startReporting() {
    reporter.link = Link::reporting;
    reporter.reportingSince = lws_now_usecs();
    reporter.reportingUnsaid = reporter.failures > 0;
    if (!reporter.reportingUnsaid) say("reporting to", " as " + reporter.settings.callsign);
    // The station's state, after every connection, and nothing from before.
    std::lock_guard<std::mutex> guard(reporter.lock);
    reporter.queue.clear();
    reporter.reporting = true;
    queueOut(freqFrame(reporter.frequencyHz, reporter.sideband));
    queueOut(txFrame(reporter.mode, reporter.transmitting));
    queueOut(eventFrame("message_update", "{\"message\":" + jsonString(reporter.settings.message) + "}"));
}

// size: the whole frame's, of which text holds the first bytes.
void malformed(const std::string &text, size_t size) {
    if (reporter.malformedSaid) return;
    reporter.malformedSaid = true;
    logLine(logWarning, "Reporter: ignored a malformed frame from the server (%zu bytes: \"%s\"%s)\n", size,
            visibleText(text.substr(0, 20)).c_str(), size > 20 ? "..." : "");
}

void frameReceived(const std::string &text) {
    reporter.lastHeard = lws_now_usecs();
    if (text == "2") {
        queueOut("3");
    } else if (text == "3" || text == "6") {
    } else if (text.size() > 1 && text[0] == '0' && text[1] == '{') {
        const long long interval = jsonNumber(text, "pingInterval", shortestPingMs, longestPingMs, defaultPingMs);
        const long long timeout = jsonNumber(text, "pingTimeout", shortestPingMs, longestPingMs, defaultPingMs);
        reporter.silenceLimit = static_cast<lws_usec_t>(interval + timeout) * 1000;
        queueOut("40" + authJson());
    } else if (text == "1" || text.rfind("41", 0) == 0) {
        drop("the server closed the session");
    } else if (text.rfind("44", 0) == 0) {
        drop(("the server refused the station: " + visibleText(text.substr(2, 80))).c_str());
    } else if (text.rfind("40", 0) == 0) {
        // The acknowledgement: events may have come before it.
    } else if (text.rfind("42[", 0) == 0) {
        if (text.compare(3, 23, "\"connection_successful\"") == 0) {
            if (reporter.link != Link::reporting) startReporting();
        } else if (text.size() < 6 || text[3] != '"' || text.back() != ']') {
            malformed(text, text.size());
        }
    } else {
        malformed(text, text.size());
    }
}

// Moves what the audio loop queued into the outbox while reporting.
void takeQueued() {
    if (reporter.link != Link::reporting) return;
    std::lock_guard<std::mutex> guard(reporter.lock);
    while (!reporter.queue.empty()) {
        reporter.outbox.push_back(std::move(reporter.queue.front()));
        reporter.queue.pop_front();
    }
    reporter.dropping = false;
}

// True when what the server has sent in the current second is more than
// the station will read.
bool overRate(size_t bytes) {
    const lws_usec_t now = lws_now_usecs();
    if (now - reporter.windowStart >= LWS_US_PER_SEC) {
        reporter.windowStart = now;
        reporter.windowFrames = 0;
        reporter.windowBytes = 0;
    }
    reporter.windowBytes += bytes;
    return ++reporter.windowFrames > framesPerSecondLimit || reporter.windowBytes > bytesPerSecondLimit;
}

bool writeNext(lws *wsi) {
    if (reporter.outbox.empty()) return true;
    const std::string &text = reporter.outbox.front();
    std::string buffer(LWS_PRE + text.size(), '\0');
    memcpy(&buffer[LWS_PRE], text.data(), text.size());
    const int written = lws_write(wsi, reinterpret_cast<unsigned char *>(&buffer[LWS_PRE]), text.size(), LWS_WRITE_TEXT);
    if (written < static_cast<int>(text.size())) return false;
    reporter.outbox.pop_front();
    if (!reporter.outbox.empty()) lws_callback_on_writable(wsi);
    return true;
}

// The library's words for a failed connection, as the station's.
std::string connectionError(const char *words) {
    const std::string said = words != nullptr ? words : "";
    if (reporter.certificateRefused)
        return "TLS: the server's certificate did not verify, not from a trusted authority or not for this host";
    if (stepTimedOut()) return "the server did not answer";
    if (said.find("Unable to connect") != std::string::npos || said.find("connect failed") != std::string::npos)
        return "nothing answers at that address and port";
    const std::string port = std::to_string(reporter.settings.port);
    if (reporter.settings.tls && !reporter.certificateSeen && said.find("SSL") != std::string::npos)
        return "TLS failed before the server sent a certificate: it is no TLS server; for a plain one give "
               "--freedvplain, or give the port where the service speaks TLS (443), not " + port;
    if (!reporter.settings.tls && said.find("read failed") != std::string::npos)
        return "the server closed the connection in the WebSocket handshake: a TLS server? Leave out "
               "--freedvplain, or give the port where the service speaks plain (80), not " + port;
    if (said.find("read failed") != std::string::npos)
        return "the server closed the connection in the WebSocket handshake";
    if (said.empty()) return "connection failed";
    return visibleText(connectionErrorText(said.c_str()));
}

int callback(lws *wsi, lws_callback_reasons reason, void *, void *in, size_t len) {
    switch (reason) {
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        if (reporter.link != Link::connecting) return -1;
        reporter.wsi = wsi;
        reporter.link = Link::open;
        reporter.since = reporter.lastHeard = lws_now_usecs();
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        if (wsi != reporter.wsi) return -1;
        if (overRate(len)) {
            linkLost("the server sent more than the station reads: over 200 frames or 2 MB a second");
            return -1;
        }
        if (reporter.frameSize < frameLimit)
            reporter.frame.append(static_cast<const char *>(in), std::min(len, frameLimit - reporter.frameSize));
        reporter.frameSize += len;
        if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
            std::string text;
            text.swap(reporter.frame);
            const size_t size = reporter.frameSize;
            reporter.frameSize = 0;
            if (lws_frame_is_binary(wsi)) {
                malformed(text, size);
            } else if (size <= frameLimit) {
                frameReceived(text);
            } else {
                // None of the events the station acts on is this long: an
                // event (the roster) is dropped unread, anything else is not
                // the service's.
                reporter.lastHeard = lws_now_usecs();
                if (text.rfind("42[\"", 0) != 0) malformed(text, size);
            }
        }
        break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        if (wsi != reporter.wsi) return -1;
        takeQueued();
        if (!writeNext(wsi)) return -1;
        break;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        takeQueued();
        if (reporter.wsi != nullptr && !reporter.outbox.empty()) lws_callback_on_writable(reporter.wsi);
        break;
    case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
        // len: the TLS library's own verdict, which stands; the station
        // only learns why the connection will fail.
        if (len == 0) reporter.certificateRefused = true;
        reporter.certificateSeen = true;
        break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        // libwebsockets 4.3 reports its own time-out of a step here, in its
        // own words ("Timed out waiting server reply"); the operator reads
        // the station's, whatever the library's version.
        if (reporter.link != Link::idle && (reporter.wsi == wsi || reporter.wsi == nullptr))
            linkLost(connectionError(static_cast<const char *>(in)).c_str());
        break;
    case LWS_CALLBACK_CLIENT_CLOSED:
    case LWS_CALLBACK_WSI_DESTROY:
        // libwebsockets 4.1 ends a handshake it timed out here, without an
        // error; a server that hangs up in the handshake ends here or with an
        // error, as it happens, and is one cause either way.
        if (wsi == reporter.wsi)
            linkLost(stepTimedOut()                      ? "the server did not answer"
                     : reporter.link == Link::connecting ? connectionError("read failed").c_str()
                                                         : "the connection closed");
        break;
    default:
        break;
    }
    return 0;
}

const lws_protocols protocols[] = {
    {"kestrel-reporter", callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

void run() {
    lws_set_log_level(0, nullptr);
    lws_context_creation_info info {};
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.timeout_secs = stepLimitSeconds;
    info.connect_timeout_secs = stepLimitSeconds;
    if (reporter.settings.tls) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.client_ssl_ca_filepath =
            reporter.settings.caFile.empty() ? systemCaFile : reporter.settings.caFile.c_str();
    }
    lws_context *context = lws_create_context(&info);
    if (context == nullptr) {
        say("cannot report to", " (the WebSocket library did not start)");
        reporter.finished = true;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(reporter.lock);
        reporter.context = context;
    }
    reporter.failures = 0;
    reporter.causeSaid.clear();
    reporter.reportingUnsaid = false;
    connectNow(nullptr);
    checkSilence(nullptr);
    while (!reporter.stopping)
        if (lws_service(context, 0) < 0) break;
    {
        std::lock_guard<std::mutex> guard(reporter.lock);
        reporter.context = nullptr;
    }
    lws_context_destroy(context);
    reporter.finished = true;
}

void wakeClient() {
    if (reporter.context != nullptr) lws_cancel_service(reporter.context);
}

}  // namespace

double retryDelaySeconds(int failures, double random) {
    double seconds = quickRetrySeconds;
    for (int i = quickRetries; i < failures && seconds < longestBackoffSeconds; i++) seconds *= 2;
    if (seconds > longestBackoffSeconds) seconds = longestBackoffSeconds;
    return seconds * (1.0 - 0.2 * std::min(std::max(random, 0.0), 1.0));
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void startReporter(const ReporterSettings &settings) {
    if (reporter.running) return;
    reporter.settings = settings;
    reporter.frequencyHz = settings.frequencyHz;
    reporter.sideband = settings.sideband;
    reporter.mode = settings.mode;
    reporter.transmitting = false;
    reporter.reporting = false;
    reporter.stopping = false;
    reporter.finished = false;
    reporter.running = true;
    reporter.thread = std::thread(run);
}

void stopReporter() {
    if (!reporter.running) return;
    reporter.stopping = true;
    // Woken until it has seen the flag: it may not have made its context
    // yet, or be waiting for a name server, which no wake-up interrupts.
    const auto deadline = std::chrono::steady_clock::now() + stopWait;
    while (!reporter.finished && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(reporter.lock);
            wakeClient();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reporter.finished) reporter.thread.join();
    else reporter.thread.detach();
    reporter.running = false;
}

bool reporterRunning() { return reporter.running; }

namespace {

// Under the lock: one event for the client thread.
void enqueue(std::string frame) {
    if (reporter.queue.size() >= queueLimit) {
        reporter.queue.pop_front();
        if (!reporter.dropping) logLine(logWarning, "Reporter: queue full, the oldest reports are dropped\n");
        reporter.dropping = true;
    }
    reporter.queue.push_back(std::move(frame));
    wakeClient();
}

}  // namespace

void reporterSetFrequency(long long hz, const std::string &sideband) {
    if (!reporter.running) return;
    std::lock_guard<std::mutex> guard(reporter.lock);
    if (hz == reporter.frequencyHz && sideband == reporter.sideband) return;
    reporter.frequencyHz = hz;
    reporter.sideband = sideband;
    if (reporter.reporting) enqueue(freqFrame(hz, sideband));
}

void reporterSetTransmitting(const std::string &mode, bool on) {
    if (!reporter.running) return;
    std::lock_guard<std::mutex> guard(reporter.lock);
    reporter.mode = mode;
    reporter.transmitting = on;
    if (reporter.reporting) enqueue(txFrame(mode, on));
}

void reporterHeard(const std::string &callsign, const std::string &mode, long snr) {
    if (!reporter.running || callsign.empty()) return;
    std::lock_guard<std::mutex> guard(reporter.lock);
    if (!reporter.reporting || reporter.frequencyHz <= 0) return;
    // The service drops a station's rx_report that follows its last within
    // a couple of seconds: one that would is not sent, and the next decode
    // a few seconds on is.
    const auto now = std::chrono::steady_clock::now();
    if (reporter.lastHeardSent.time_since_epoch().count() != 0 && now - reporter.lastHeardSent < heardInterval)
        return;
    reporter.lastHeardSent = now;
    enqueue(eventFrame("rx_report", "{\"callsign\":" + jsonString(callsign) + ",\"mode\":" + jsonString(mode) +
                                        ",\"snr\":" + std::to_string(snr) + "}"));
}
