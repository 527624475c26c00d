// The station's own read-only web server (--httpport): the status page at
// "/", the operator's page at "/overs.html" and the recordings that page
// links to under "/recordings/", nothing else. It runs in threads of its
// own (libmicrohttpd's), with a cap on connections, on each one's memory
// and on its idle time, and it reads the pages from copies the main thread
// hands it, so no request can hold up the audio loop or the keying.
#pragma once

#include <string>
#include <vector>

struct StationConfig;

// Binds the address and port; false, with the reason in `why`, when it
// cannot.
bool startWebServer(const StationConfig &cfg, std::string &why);
void stopWebServer();
bool webServerRunning();

// The pages as they are to be served from now on. The recordings named are
// the only files served: those the operator's page links to.
void publishStatusPage(std::string page);
void publishOversPage(std::string page, std::vector<std::string> recordings);
