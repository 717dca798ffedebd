#pragma once

#include <string>
#include <vector>

namespace brelin {

// The signaling server used when neither BRELIN_SIGNALING_URL nor "--server" names one.
extern const char* const kDefaultSignalingUrl;

// Start-up configuration, filled once from the environment and the command line.
struct AppConfig {
    std::string signalingUrl = kDefaultSignalingUrl;
    bool autoAccept = false;
    std::string connectDeskId;
    std::string connectPin;
    bool barcodeBench = false;
};

// BRELIN_SIGNALING_URL (when set and non-empty) and BRELIN_BARCODE (exactly "1").
void ApplyEnvironment(AppConfig& config);

// The command line (argument 0 skipped). Options are compared whole and case-sensitively; one
// that lacks its values is ignored and the next argument is examined as an option; the last
// repetition wins; anything unrecognised is ignored. Logs "--auto-accept enabled." when seen.
void ParseCommandLine(AppConfig& config, int argc, const char* const* argv);

// Environment first, then the command line, so "--server" overrides the environment.
AppConfig LoadAppConfig(int argc, const char* const* argv);

}  // namespace brelin
