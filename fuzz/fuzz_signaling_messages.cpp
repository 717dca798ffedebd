// Feeds arbitrary text to the signaling client's message handler (as the server would send it)
// and to the ICE server URL parser. Nothing may crash; a parsed URL must have a host.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signaling/IceServers.h"
#include "signaling/SignalingClient.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Parse errors are logged on every bad input: keep the console and the log file quiet, and
    // keep identity files inside the fuzzer's working folder.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    if (::access("Orlith.log", F_OK) != 0) ::symlink("/dev/null", "Orlith.log");
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) ::setenv("LOCALAPPDATA", (std::string(cwd) + "/appdata").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brelin;
    std::string text(reinterpret_cast<const char*>(data), size);

    static SignalingClient client;
    client.onRegistered = [](const std::string&, const std::string&) {};
    client.onOffer = [](const std::string&) {};
    client.HandleMessage(text);
    for (const auto& e : client.GetIceServers()) {
        if (e.host.empty() || e.port == 0) std::abort();
        if (e.kind == IceServerKind::Turn && (e.username.empty() || e.credential.empty())) std::abort();
    }

    IceServerEntry entry;
    std::string error;
    if (ParseIceServerUrl(text, entry, &error)) {
        if (entry.host.empty() || entry.port == 0 || !error.empty()) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
