#include "server/ServerOptions.h"

#include <fstream>
#include <sstream>

#include "base/Env.h"
#include "base/Log.h"
#include "server/RedisClient.h"
#include "signaling/IceServers.h"

namespace brelin::server {

namespace {

bool ParsePort(const std::string& text, uint16_t& port) {
    auto v = ParseDecimal(text);
    if (!v || *v < 0 || *v > 65535 || text.empty() || text[0] == '-') return false;
    port = static_cast<uint16_t>(*v);
    return true;
}

bool ParseListen(const std::string& text, std::string& address, uint16_t& port) {
    std::string host, portText;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (host.empty() || !ParsePort(portText, port)) return false;
    address = host;
    return true;
}

bool ParseSeconds(const std::string& text, int minValue, int maxValue, int& out) {
    auto v = ParseDecimal(text);
    if (!v || *v < minValue || *v > maxValue) return false;
    out = static_cast<int>(*v);
    return true;
}

bool ReadSecretFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::getline(in, out);
    while (!out.empty() && (out.back() == '\r' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return true;
}

}  // namespace

std::string ServerUsage() {
    return "Usage: orlith-signal [options]\n"
           "\n"
           "The Orlith signaling server: hosts register for a Desk ID and a one-time PIN, viewers join\n"
           "with both, and the server relays their session set-up messages.\n"
           "\n"
           "Options:\n"
           "  --listen ADDRESS:PORT      address to listen on (default 127.0.0.1:8443; port 0 picks a free\n"
           "                             port; IPv6 as [::1]:8443). Without TLS only loopback is allowed.\n"
           "  --db FILE                  SQLite file of issued Desk IDs (default\n"
           "                             <user data folder>/Orlith/orlith-signal.db)\n"
           "  --web DIR                  serve the browser viewer's page from DIR on the same listener\n"
           "                             (default: the page found beside the executable: <build>/web,\n"
           "                             or share/orlith/web of an installation)\n"
           "  --no-web                   serve no page; plain HTTP requests are refused\n"
           "  --desk-expiry-days DAYS    forget Desk IDs unseen for this many days (default 180; 0: never)\n"
           "  --redis URL                share desks, PINs, limits and sessions with other instances through\n"
           "                             Redis: redis://[:password@]host[:port][/db] (instead of --db)\n"
           "  --tls-cert FILE            PEM certificate chain; with --tls-key the server speaks wss\n"
           "  --tls-key FILE             PEM private key of the certificate\n"
           "  --ice-server URL           STUN or TURN URL handed to the peers (repeatable), e.g.\n"
           "                             stun:stun.example.org:3478, turn:turn.example.org:3478?transport=udp\n"
           "  --turn-secret SECRET       time-limited TURN credentials from coturn's use-auth-secret\n"
           "  --turn-secret-file FILE    the same, read from the first line of FILE\n"
           "  --turn-user USER           static TURN user name (with --turn-password)\n"
           "  --turn-password PASSWORD   static TURN password\n"
           "  --turn-password-file FILE  the same, read from the first line of FILE\n"
           "  --turn-ttl SECONDS         lifetime of time-limited TURN credentials (default 86400)\n"
           "  --register-timeout SECONDS close connections that neither register nor join (default 30)\n"
           "  --ping-interval SECONDS    WebSocket ping after this much silence; a peer silent for twice\n"
           "                             as long is dropped (default 30)\n"
           "  --help                     show this text\n";
}

bool ParseServerOptions(const std::vector<std::string>& args, ServerOptions& out, std::string& error) {
    std::vector<std::string> iceUrls;
    bool haveSecret = false, haveUser = false, havePassword = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--listen") {
            if (!value(v)) return false;
            if (!ParseListen(v, out.net.address, out.net.port)) {
                error = "--listen wants ADDRESS:PORT, got " + v;
                return false;
            }
        } else if (a == "--db") {
            if (!value(out.dbPath)) return false;
        } else if (a == "--web") {
            if (!value(out.webRoot)) return false;
            if (out.webRoot.empty()) {
                error = "--web needs a folder";
                return false;
            }
        } else if (a == "--no-web") {
            out.noWeb = true;
        } else if (a == "--redis") {
            if (!value(out.redisUrl)) return false;
            RedisEndpoint endpoint;
            if (!ParseRedisUrl(out.redisUrl, endpoint, error)) return false;
        } else if (a == "--desk-expiry-days") {
            if (!value(v)) return false;
            if (!ParseSeconds(v, 0, 100 * 365, out.deskExpiryDays)) {
                error = "--desk-expiry-days wants 0 to 36500 days, got " + v;
                return false;
            }
        } else if (a == "--tls-cert") {
            if (!value(out.net.tlsCertFile)) return false;
        } else if (a == "--tls-key") {
            if (!value(out.net.tlsKeyFile)) return false;
        } else if (a == "--ice-server") {
            if (!value(v)) return false;
            iceUrls.push_back(v);
        } else if (a == "--turn-secret") {
            if (!value(out.hub.turnSecret)) return false;
            haveSecret = true;
        } else if (a == "--turn-secret-file") {
            if (!value(v)) return false;
            if (!ReadSecretFile(v, out.hub.turnSecret)) {
                error = "cannot read " + v;
                return false;
            }
            haveSecret = true;
        } else if (a == "--turn-user") {
            if (!value(out.hub.turnUser)) return false;
            haveUser = true;
        } else if (a == "--turn-password") {
            if (!value(out.hub.turnPassword)) return false;
            havePassword = true;
        } else if (a == "--turn-password-file") {
            if (!value(v)) return false;
            if (!ReadSecretFile(v, out.hub.turnPassword)) {
                error = "cannot read " + v;
                return false;
            }
            havePassword = true;
        } else if (a == "--turn-ttl") {
            int seconds = 0;
            if (!value(v)) return false;
            if (!ParseSeconds(v, 60, 30 * 24 * 3600, seconds)) {
                error = "--turn-ttl wants 60 to 2592000 seconds, got " + v;
                return false;
            }
            out.hub.turnCredentialSeconds = seconds;
        } else if (a == "--register-timeout") {
            if (!value(v)) return false;
            if (!ParseSeconds(v, 1, 3600, out.net.registerTimeoutSeconds)) {
                error = "--register-timeout wants 1 to 3600 seconds, got " + v;
                return false;
            }
        } else if (a == "--ping-interval") {
            if (!value(v)) return false;
            if (!ParseSeconds(v, 1, 3600, out.net.pingIntervalSeconds)) {
                error = "--ping-interval wants 1 to 3600 seconds, got " + v;
                return false;
            }
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    if (out.help) return true;

    if (out.noWeb && !out.webRoot.empty()) {
        error = "--web and --no-web exclude each other";
        return false;
    }
    if (!out.redisUrl.empty() && !out.dbPath.empty()) {
        error = "give either --db (one server) or --redis (several), not both";
        return false;
    }
    if (out.net.tlsCertFile.empty() != out.net.tlsKeyFile.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (haveSecret && (haveUser || havePassword)) {
        error = "give either --turn-secret or --turn-user with --turn-password, not both";
        return false;
    }
    if (haveUser != havePassword) {
        error = "--turn-user and --turn-password go together";
        return false;
    }
    if ((haveSecret && out.hub.turnSecret.empty()) ||
        (haveUser && (out.hub.turnUser.empty() || out.hub.turnPassword.empty()))) {
        error = "TURN credentials must not be empty";
        return false;
    }
    for (const auto& url : iceUrls) {
        const bool turn = url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0;
        if (!turn && url.rfind("stun:", 0) != 0) {
            error = "--ice-server wants a stun:, turn: or turns: URL, got " + url;
            return false;
        }
        IceServerEntry entry;
        std::string why;
        if (!ParseIceServerUrl(url, entry, &why)) {
            std::ostringstream msg;
            msg << "ICE server " << url << " is handed out, but Orlith clients will skip it (" << why << ").";
            Log(Warn, "SignalServer", msg.str());
        }
        (turn ? out.hub.turnUrls : out.hub.stunUrls).push_back(url);
    }
    if (!out.hub.turnUrls.empty() && !haveSecret && !haveUser) {
        error = "TURN URLs need --turn-secret or --turn-user and --turn-password";
        return false;
    }
    return true;
}

}  // namespace brelin::server
