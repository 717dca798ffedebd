// orlith-signal: the signaling server.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "server/DeskStore.h"
#include "server/LocalDirectory.h"
#include "server/RedisClient.h"
#include "server/RedisState.h"
#include "server/ServerLog.h"
#include "server/ServerOptions.h"
#include "server/SignalHub.h"
#include "server/SqliteRegistry.h"
#include "server/StaticFiles.h"
#include "server/WsServer.h"

using namespace brelin;
using namespace brelin::server;

namespace {

int64_t SteadyMs() {
    return static_cast<int64_t>(SteadyMillis());
}

int64_t UnixSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Set in main before the server listens: what the start-up lines say.
bool g_tls = false;
bool g_page = false;

void PrintListening(const std::string& address, uint16_t port) {
    std::printf("listening on %s:%u\n", address.c_str(), static_cast<unsigned>(port));
    if (g_page) {
        const bool v6 = address.find(':') != std::string::npos;
        std::printf("browser viewer: open %s://%s%s%s:%u/\n", g_tls ? "https" : "http", v6 ? "[" : "", address.c_str(),
                    v6 ? "]" : "", static_cast<unsigned>(port));
    }
    std::fflush(stdout);
}

int Fail(const std::string& what, const std::string& error) {
    LogDirect(Error, what + error);
    std::cerr << "orlith-signal: " << error << "\n";
    return 1;
}

// One server: the SQLite file and the directory in memory.
int ServeAlone(const ServerOptions& options, WsServer& server, const LogSink& log) {
    std::string error;
    const std::string dbPath = options.dbPath.empty() ? DefaultDatabasePath() : options.dbPath;
    SqliteRegistry registry([&server](std::function<void()> fn) { server.Post(std::move(fn)); }, log,
                            static_cast<int64_t>(options.deskExpiryDays) * 86400, UnixSeconds);
    if (!registry.Open(dbPath, &error)) return Fail("Cannot open the desk store: ", error);
    LocalDirectory directory(options.hub.limits.directory, SteadyMs);
    SignalHub hub(registry, directory, options.hub, SteadyMs, UnixSeconds);
    hub.SetLog(log);
    if (!server.Listen(hub, &error, PrintListening)) return Fail("Cannot start: ", error);
    return server.Run();
}

// One of several instances: registry, directory and the way to the others in Redis.
int ServeShared(const ServerOptions& options, WsServer& server, const LogSink& log) {
    std::string error;
    RedisEndpoint endpoint;
    ParseRedisUrl(options.redisUrl, endpoint, error);  // checked with the command line
    if (!ProbeRedis(endpoint, std::chrono::seconds(5), error)) return Fail("Cannot use Redis: ", error);
    RedisConnection commands(server, endpoint, log, "command");
    RedisConnection subscriber(server, endpoint, log, "bus");
    RedisRegistry registry(commands, static_cast<int64_t>(options.deskExpiryDays) * 86400, log);
    RedisDirectory directory(server, commands, options.hub.limits.directory, log);
    RedisBus bus(commands, subscriber, directory.InstanceId());
    SignalHub hub(registry, directory, options.hub, SteadyMs, UnixSeconds);
    hub.SetLog(log);
    hub.SetBus(&bus);
    directory.onInstanceDown = [&hub](const std::string& instance) { hub.OnInstanceDown(instance); };
    bus.onGoodbye = [&hub](const std::string& instance) { hub.OnInstanceDown(instance); };
    bus.onMessage = [&hub](const BusMessage& m) { hub.OnBusMessage(m); };
    // Whatever was on its way between instances when a connection broke may be gone: sessions
    // across instances end rather than go on with a gap.
    subscriber.onLost = [&hub](const std::string&) { hub.OnBusLost(); };
    commands.onLost = [&hub](const std::string&) { hub.OnBusLost(); };
    commands.onReady = [&] {
        directory.Announce();
        hub.ReassertOnline();
    };
    server.SetStopping([&directory] { directory.Shutdown(); }, std::chrono::milliseconds(300));
    commands.Start();
    subscriber.Start();
    {
        std::ostringstream msg;
        msg << "Instance " << directory.InstanceId() << " shares its state through Redis at " << endpoint.Shown()
            << ".";
        log(Info, msg.str());
    }
    if (!server.Listen(hub, &error, PrintListening)) return Fail("Cannot start: ", error);
    return server.Run();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Secrets given on the command line are wiped from it, so the process list shows them only
    // for the moment before this runs (the *-file options avoid even that).
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--turn-secret") || !std::strcmp(argv[i], "--turn-password")) {
            std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
        }
        // redis://:password@host: the password part.
        if (!std::strcmp(argv[i], "--redis")) {
            char* url = argv[i + 1];
            char* scheme = std::strstr(url, "://");
            char* at = std::strrchr(url, '@');
            if (scheme && at && at > scheme) std::memset(scheme + 3, '*', static_cast<size_t>(at - scheme - 3));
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
    // Buffers of large messages are mapped and unmapped on their own instead of staying in the
    // heap once freed (glibc would otherwise raise this threshold after the first such free).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    const bool consoleNonBlocking = ServerLog::MakeConsoleNonBlocking();
    ServerLog serverLog;
    const LogSink log = serverLog.Sink();
    {
        long before = 0;
        const long limit = RaiseOpenFileLimit(&before);
        std::ostringstream msg;
        msg << "Open-file limit " << limit;
        if (before != limit) msg << " (raised from " << before << ")";
        msg << "; about " << (limit > 100 ? limit - 100 : 0) << " connections fit.";
        if (!consoleNonBlocking) msg << " The console stays blocking; only the log thread waits on it.";
        log(Info, msg.str());
    }

    // The browser viewer's page on the same listener: from --web, else the one installed or built
    // beside this executable. A folder named on the command line must load; a missing bundle
    // beside the executable only leaves the page out.
    StaticFiles web;
    if (!options.noWeb) {
        const bool named = !options.webRoot.empty();
        const std::string folder = named ? options.webRoot : StaticFiles::FindBesideThisExecutable();
        if (folder.empty()) {
            log(Warn,
                "No browser viewer page found beside the executable (give --web DIR); plain HTTP requests are "
                "refused.");
        } else if (!web.Load(folder, error)) {
            if (named) {
                std::cerr << "orlith-signal: " << error << "\n";
                return 1;
            }
            log(Warn, "The browser viewer page is left out: " + error);
        } else {
            options.net.web = &web;
            log(Info, "Serving the browser viewer from " + folder + ".");
        }
    }
    g_tls = !options.net.tlsCertFile.empty();
    g_page = options.net.web != nullptr;
    WsServer server(options.net, log);
    return options.redisUrl.empty() ? ServeAlone(options, server, log) : ServeShared(options, server, log);
}
