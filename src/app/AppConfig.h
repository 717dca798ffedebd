#pragma once

#include <string>
#include <vector>

namespace brelin {

// The signaling server used when neither BRELIN_SIGNALING_URL nor "--server" names one.
extern const char* const kDefaultSignalingUrl;

// The host part of a signaling URL ("signal.orlith.net" for "wss://signal.orlith.net:443/x"),
// shown in the main window's server indicator; the whole text when it has no scheme.
std::string SignalingHostName(const std::string& url);

// Start-up configuration, filled once from the environment and the command line.
struct AppConfig {
    std::string signalingUrl = kDefaultSignalingUrl;
    bool autoAccept = false;
    std::string connectDeskId;
    std::string connectPin;
    bool barcodeBench = false;
    // Where the host writes its current invitation (Desk ID, PIN, server) for scripts and
    // unattended hosts; empty: nowhere. "--invitation-file", else BRELIN_INVITATION_FILE.
    std::string invitationFile;
};

// BRELIN_SIGNALING_URL (when set and non-empty), BRELIN_BARCODE (exactly "1") and
// BRELIN_INVITATION_FILE (when set and non-empty).
void ApplyEnvironment(AppConfig& config);

// The command line (argument 0 skipped). Options are compared whole and case-sensitively; one
// that lacks its values is ignored and the next argument is examined as an option; the last
// repetition wins; anything unrecognised is ignored. Logs "--auto-accept enabled." when seen.
void ParseCommandLine(AppConfig& config, int argc, const char* const* argv);

// Environment first, then the command line, so "--server" overrides the environment.
AppConfig LoadAppConfig(int argc, const char* const* argv);

}  // namespace brelin
