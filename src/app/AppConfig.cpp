#include "app/AppConfig.h"

#include <cstdlib>
#include <cstring>

#include "base/Log.h"

namespace brelin {

const char* const kDefaultSignalingUrl = "wss://signal.orlith.net";

void ApplyEnvironment(AppConfig& config) {
    if (const char* url = std::getenv("BRELIN_SIGNALING_URL"); url && *url) config.signalingUrl = url;
    const char* barcode = std::getenv("BRELIN_BARCODE");
    config.barcodeBench = barcode && std::strcmp(barcode, "1") == 0;
    if (const char* file = std::getenv("BRELIN_INVITATION_FILE"); file && *file) config.invitationFile = file;
}

std::string SignalingHostName(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return url;
    start += 3;
    std::string rest = url.substr(start);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        return close == std::string::npos ? rest : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

void ParseCommandLine(AppConfig& config, int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        const int remaining = argc - i - 1;
        if (arg == "--auto-accept" || arg == "-y") {
            config.autoAccept = true;
            Log(Info, "Brelin", "--auto-accept enabled.");
        } else if (arg == "--server") {
            if (remaining < 1) continue;
            config.signalingUrl = argv[++i];
        } else if (arg == "--connect" || arg == "-c") {
            if (remaining < 2) continue;
            config.connectDeskId = argv[i + 1];
            config.connectPin = argv[i + 2];
            i += 2;
        } else if (arg == "--id") {
            if (remaining < 1) continue;
            config.connectDeskId = argv[++i];
        } else if (arg == "--pin") {
            if (remaining < 1) continue;
            config.connectPin = argv[++i];
        } else if (arg == "--invitation-file") {
            if (remaining < 1) continue;
            config.invitationFile = argv[++i];
        }
    }
}

AppConfig LoadAppConfig(int argc, const char* const* argv) {
    AppConfig config;
    ApplyEnvironment(config);
    ParseCommandLine(config, argc, argv);
    return config;
}

}  // namespace brelin
