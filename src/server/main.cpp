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
    // The browser viewer's page on the same listener: from --web, else the one installed or built
    // beside this executable. A folder named on the command line must load; a missing bundle
    // beside the executable only leaves the page out.
    StaticFiles web;
    if (!options.noWeb) {
        const bool named = !options.webRoot.empty();
        const std::string folder = named ? options.webRoot : StaticFiles::FindBesideThisExecutable();
        if (folder.empty()) {
            Log(Warn, "SignalServer",
                "No browser viewer page found beside the executable (give --web DIR); plain HTTP requests are "
                "refused.");
        } else if (!web.Load(folder, error)) {
            if (named) {
                std::cerr << "orlith-signal: " << error << "\n";
                return 1;
            }
            Log(Warn, "SignalServer", "The browser viewer page is left out: " + error);
        } else {
            options.net.web = &web;
            Log(Info, "SignalServer", "Serving the browser viewer from " + folder + ".");
        }
    }
    const bool tls = !options.net.tlsCertFile.empty(), page = options.net.web != nullptr;
    int rc = RunWsServer(options.net, hub, &error, [tls, page](const std::string& address, uint16_t port) {
        std::printf("listening on %s:%u\n", address.c_str(), static_cast<unsigned>(port));
        if (page) {
            const bool v6 = address.find(':') != std::string::npos;
            std::printf("browser viewer: open %s://%s%s%s:%u/\n", tls ? "https" : "http", v6 ? "[" : "",
                        address.c_str(), v6 ? "]" : "", static_cast<unsigned>(port));
        }
        std::fflush(stdout);
    });
    if (rc != 0) {
        Log(Error, "SignalServer", "Cannot start: " + error);
        std::cerr << "orlith-signal: " << error << "\n";
    }
    return rc;
}
