// orlith-signal: the signaling server.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "base/Clock.h"
#include "base/Log.h"
#include "server/DeskStore.h"
#include "server/ServerOptions.h"
#include "server/SignalHub.h"
#include "server/StaticFiles.h"
#include "server/WsServer.h"

using namespace brelin;
using namespace brelin::server;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Secrets given on the command line are wiped from it, so the process list shows them only
    // for the moment before this runs (the *-file options avoid even that).
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--turn-secret") || !std::strcmp(argv[i], "--turn-password")) {
            std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
        }
    }

    ServerOptions options;
    std::string error;
    if (!ParseServerOptions(args, options, error)) {
        std::cerr << "orlith-signal: " << error << "\n\n" << ServerUsage();
        return 2;
    }
    if (options.help) {
        std::cout << ServerUsage();
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);

    std::string dbPath = options.dbPath.empty() ? DefaultDatabasePath() : options.dbPath;
    DeskStore store;
    if (!store.Open(dbPath, &error)) {
        Log(Error, "SignalServer", "Cannot open the desk store: " + error);
        std::cerr << "orlith-signal: " << error << "\n";
        return 1;
    }
    SignalHub hub(
        store, options.hub, [] { return static_cast<int64_t>(SteadyMillis()); },
        [] { return static_cast<int64_t>(std::time(nullptr)); });
    // The browser viewer's page on the same listener, when --web names its folder.
    StaticFiles web;
    if (!options.webRoot.empty()) {
        if (!web.Load(options.webRoot, error)) {
            std::cerr << "orlith-signal: " << error << "\n";
            return 1;
        }
        options.net.web = &web;
        Log(Info, "SignalServer", "Serving the browser viewer from " + options.webRoot + ".");
    }
    int rc = RunWsServer(options.net, hub, &error, [](const std::string& address, uint16_t port) {
        std::printf("listening on %s:%u\n", address.c_str(), static_cast<unsigned>(port));
        std::fflush(stdout);
    });
    if (rc != 0) {
        Log(Error, "SignalServer", "Cannot start: " + error);
        std::cerr << "orlith-signal: " << error << "\n";
    }
    return rc;
}
