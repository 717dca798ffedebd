#include "transport/PeerConfig.h"

#include <sstream>

#include "base/Env.h"
#include "base/Log.h"

namespace brelin {

int VideoTtlMs() {
    return static_cast<int>(EnvIntLeading("BRELIN_VIDEO_TTL_MS", 20, 5000, kDefaultVideoTtlMs));
}

SctpEnvironment ReadSctpEnvironment() {
    SctpEnvironment sctp;
    sctp.sendBufferKiB =
        static_cast<size_t>(EnvInt("BRELIN_SCTP_SENDBUF", 16, 8192, static_cast<int64_t>(kDefaultSctpSendBufferKiB)));
    int64_t sack = EnvInt("BRELIN_SCTP_DELAYED_SACK_MS", 0, 500, -1);
    if (sack >= 0) sctp.delayedSackMs = static_cast<int>(sack);
    return sctp;
}

std::string SctpLogText(const SctpEnvironment& sctp) {
    std::ostringstream msg;
    msg << "SCTP send buffer set to " << sctp.sendBufferKiB << " KB";
    if (sctp.delayedSackMs) msg << ", delayed SACK " << *sctp.delayedSackMs << " ms";
    msg << ".";
    return msg.str();
}

std::vector<IceServerDescription> DefaultIceServers() {
    return {
        {false, "stun.l.google.com", 19302, "", ""},
        {false, "stun.cloudflare.com", 3478, "", ""},
    };
}

IcePlan PlanIceServers(const std::vector<IceServerDescription>& given, const std::string& tag) {
    IcePlan plan;
    const std::vector<IceServerDescription> list = given.empty() ? DefaultIceServers() : given;
    int turnCount = 0;
    for (const auto& server : list) {
        if (server.turn) {
            if (turnCount >= kMaxTurnServers) {
                std::ostringstream msg;
                msg << "Ignoring TURN server " << server.host << ": libjuice uses at most " << kMaxTurnServers << ".";
                Log(Warn, tag, msg.str());
                continue;
            }
            ++turnCount;
            plan.servers.push_back(server);
        } else {
            plan.servers.push_back({false, server.host, server.port, "", ""});
        }
    }
    {
        std::ostringstream msg;
        msg << "ICE servers: " << plan.servers.size() << " (" << turnCount << " TURN).";
        Log(Info, tag, msg.str());
    }
    if (auto extra = EnvValue("BRELIN_ICE_SERVER"); extra && !extra->empty()) {
        Log(Info, tag, "Adding custom ICE server from BRELIN_ICE_SERVER.");
        plan.extraServerUrl = *extra;
    }
    if (EnvEquals("BRELIN_FORCE_RELAY", "1")) {
        Log(Info, tag, "BRELIN_FORCE_RELAY=1: using relay-only ICE transport policy.");
        plan.relayOnly = true;
    }
    return plan;
}

std::string CandidateType(const std::string& candidate) {
    if (candidate.size() <= 4) return "unknown";
    size_t at = candidate.find(" typ ");
    if (at == std::string::npos) return "unknown";
    size_t start = at + 5;
    size_t end = candidate.find(' ', start);
    std::string token = candidate.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (token == "host" || token == "srflx" || token == "prflx" || token == "relay") return token;
    return "unknown";
}

}  // namespace brelin
