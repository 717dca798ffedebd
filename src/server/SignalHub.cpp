#include "server/SignalHub.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/Log.h"
#include "server/Crypto.h"

namespace brelin::server {

namespace {

using json = nlohmann::json;

constexpr const char* kTag = "SignalServer";
constexpr const char* kStringKeys[] = {"id", "pin", "token", "reason", "sdp", "candidate", "mid"};

bool AllDigits(const std::string& s, size_t length) {
    if (s.size() != length) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool IsTokenShaped(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void LogLine(LogLevel level, const std::ostringstream& msg) {
    Log(level, kTag, msg.str());
}

}  // namespace

SignalHub::SignalHub(DeskStore& store, HubConfig config, Clock steadyMs, Clock unixSeconds)
    : store_(store), config_(std::move(config)), steadyMs_(std::move(steadyMs)), unixSeconds_(std::move(unixSeconds)) {}

void SignalHub::Send(ConnId id, const json& message) {
    if (transport_) transport_->Send(id, message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void SignalHub::SendError(ConnId id, const std::string& message) {
    Send(id, json{{"type", "error"}, {"message", message}});
}

void SignalHub::OnOpen(ConnId id, const std::string& address) {
    Conn conn;
    conn.address = address;
    conns_[id] = std::move(conn);
}

void SignalHub::OnBinary(ConnId id) {
    if (conns_.count(id)) SendError(id, "Binary messages are not supported.");
}

void SignalHub::OnRegisterTimeout(ConnId id, int seconds) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.identified) return;
    std::ostringstream msg;
    msg << "No register or join within " << seconds << " seconds; closing.";
    SendError(id, msg.str());
    if (transport_) transport_->Close(id);
}

void SignalHub::OnText(ConnId id, std::string_view text) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& conn = it->second;
    if (text.size() > config_.limits.maxMessageBytes) {
        std::ostringstream msg;
        msg << "Message too large (limit " << config_.limits.maxMessageBytes << " bytes).";
        return SendError(id, msg.str());
    }
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded()) return SendError(id, "Malformed message: not valid JSON.");
    if (!m.is_object()) return SendError(id, "Malformed message: expected a JSON object.");
    auto type = m.find("type");
    if (type == m.end() || !type->is_string()) return SendError(id, "Malformed message: \"type\" must be a string.");
    for (const char* key : kStringKeys) {
        auto k = m.find(key);
        if (k != m.end() && !k->is_string()) {
            return SendError(id, std::string("Malformed message: \"") + key + "\" must be a string.");
        }
    }
    const std::string t = type->get<std::string>();

    if (t == "register") return HandleRegister(id, conn, m);
    if (t == "join") return HandleJoin(id, conn, m);
    if (t == "disconnect" || t == "accept" || t == "reject" || t == "offer" || t == "answer" || t == "candidate") {
        if (conn.role == Role::Host) return HandleHostMessage(id, conn, t, m);
        if (conn.role == Role::Viewer) return HandleViewerMessage(id, conn, t, m);
        if (t == "disconnect") return;  // nothing to end
        return SendError(id, "Register or join first.");
    }
    SendError(id, "Unknown message type.");
}

void SignalHub::HandleRegister(ConnId id, Conn& conn, const json& m) {
    if (conn.role != Role::None) return SendError(id, "This connection has already registered or joined.");
    bool hasId = m.contains("id"), hasToken = m.contains("token");
    if (hasId != hasToken) return SendError(id, "\"register\" needs both \"id\" and \"token\", or neither.");

    std::string deskId, token;
    bool reused = false;
    const int64_t now = unixSeconds_();
    if (hasId) {
        std::string askedId = m["id"].get<std::string>();
        std::string askedToken = m["token"].get<std::string>();
        std::string storedHash;
        auto result = AllDigits(askedId, 9) && IsTokenShaped(askedToken) ? store_.TokenHash(askedId, storedHash)
                                                                         : DeskStore::Result::NotFound;
        if (result == DeskStore::Result::Failed) {
            std::ostringstream msg;
            msg << "Desk store lookup failed: " << store_.LastError();
            LogLine(Error, msg);
            return SendError(id, "Registration failed: server storage error.");
        }
        if (result == DeskStore::Result::Found && ConstantTimeEquals(storedHash, Sha256Hex(askedToken))) {
            deskId = askedId;
            token = askedToken;
            reused = true;
            store_.Touch(deskId, now);
        } else {
            std::ostringstream msg;
            msg << "Unknown desk or wrong token from " << conn.address << "; issuing a new Desk ID.";
            LogLine(Warn, msg);
        }
    }
    if (deskId.empty()) {
        token = RandomHex(32);
        deskId = NewDeskId();
        if (deskId.empty() || !store_.Insert(deskId, Sha256Hex(token), now)) {
            std::ostringstream msg;
            msg << "Desk store write failed: " << store_.LastError();
            LogLine(Error, msg);
            return SendError(id, "Registration failed: server storage error.");
        }
    }

    // The token proves ownership, so a new connection takes the desk over from an old one
    // (typically a host reconnecting before its dead socket was noticed).
    if (auto old = desks_.find(deskId); old != desks_.end()) {
        ConnId oldConn = old->second.host;
        Unpair(old->second, true, "Host disconnected.", false, "");
        desks_.erase(old);
        if (auto oc = conns_.find(oldConn); oc != conns_.end()) {
            oc->second.role = Role::None;
            oc->second.deskId.clear();
            SendError(oldConn, "This desk was registered again from another connection.");
            if (transport_) transport_->Close(oldConn);
        }
    }

    Desk desk;
    desk.host = id;
    desk.pin = RandomDigits(6);
    const std::string pin = desk.pin;
    desks_[deskId] = std::move(desk);
    conn.role = Role::Host;
    conn.deskId = deskId;
    conn.identified = true;

    std::ostringstream msg;
    msg << "Desk " << deskId << " registered from " << conn.address << " (" << (reused ? "known" : "new")
        << " identity).";
    LogLine(Info, msg);
    Send(id, json{{"type", "registered"}, {"id", deskId}, {"pin", pin}, {"token", token}});
}

void SignalHub::HandleJoin(ConnId id, Conn& conn, const json& m) {
    if (conn.role != Role::None) return SendError(id, "This connection has already registered or joined.");
    if (!m.contains("id") || !m.contains("pin")) return SendError(id, "\"join\" needs \"id\" and \"pin\".");
    const std::string deskId = m["id"].get<std::string>();
    const std::string pin = m["pin"].get<std::string>();

    const bool wellFormed = AllDigits(deskId, 9);
    const std::string addressKey = "addr:" + conn.address;
    const std::string deskKey = "desk:" + deskId;
    if (LockedOut(addressKey) || (wellFormed && LockedOut(deskKey))) {
        std::ostringstream msg;
        msg << "Join refused (too many wrong PINs) for desk " << (wellFormed ? deskId : "?") << " from " << conn.address
            << ".";
        LogLine(Warn, msg);
        return SendError(id, "Too many wrong PINs. Try again later.");
    }

    // The same work and the same answer for an unknown desk and a wrong PIN, so IDs cannot be probed.
    auto it = wellFormed ? desks_.find(deskId) : desks_.end();
    const bool usable = it != desks_.end() && !it->second.pin.empty();
    const bool match = ConstantTimeEquals(pin, usable ? it->second.pin : std::string("\x01-unset-"));
    if (!usable || !match) {
        RecordFailure(addressKey);
        if (wellFormed) RecordFailure(deskKey);
        std::ostringstream msg;
        msg << "Join with a wrong Desk ID or PIN from " << conn.address << ".";
        LogLine(Warn, msg);
        return SendError(id, "Invalid Desk ID or PIN.");
    }
    Desk& desk = it->second;
    if (desk.viewer != 0) return SendError(id, "This desk is busy with another connection.");

    desk.viewer = id;
    desk.viewerSessionId = RandomHex(16);
    desk.accepted = false;
    desk.held.clear();
    conn.role = Role::Viewer;
    conn.deskId = deskId;
    conn.identified = true;

    std::ostringstream msg;
    msg << "Viewer " << desk.viewerSessionId << " from " << conn.address << " is asking desk " << deskId << ".";
    LogLine(Info, msg);
    Send(id, json{{"type", "waiting_approval"}});
    json request = {{"type", "request_connection"}, {"viewerSessionId", desk.viewerSessionId}};
    json ice = IceServersJson(deskId);
    if (!ice.empty()) request["iceServers"] = std::move(ice);
    Send(desk.host, request);
}

void SignalHub::HandleHostMessage(ConnId id, Conn& conn, const std::string& type, const json& m) {
    auto it = desks_.find(conn.deskId);
    if (it == desks_.end() || it->second.host != id) return SendError(id, "Register first.");
    Desk& desk = it->second;
    const bool pending = desk.viewer != 0 && !desk.accepted;

    if (type == "accept") {
        if (!pending) return SendError(id, "No connection request is pending.");
        desk.accepted = true;
        desk.pin.clear();  // one session per PIN; the host registers again afterwards
        Send(desk.viewer, json{{"type", "accepted"}});
        for (auto& text : desk.held) {
            if (transport_) transport_->Send(desk.viewer, std::move(text));
        }
        desk.held.clear();
        std::ostringstream msg;
        msg << "Desk " << conn.deskId << " accepted viewer " << desk.viewerSessionId << ".";
        LogLine(Info, msg);
    } else if (type == "reject") {
        if (!pending) return SendError(id, "No connection request is pending.");
        json rejected = {{"type", "rejected"}};
        if (m.contains("reason")) rejected["reason"] = m["reason"];
        Send(desk.viewer, rejected);
        std::ostringstream msg;
        msg << "Desk " << conn.deskId << " rejected viewer " << desk.viewerSessionId << ".";
        LogLine(Info, msg);
        Unpair(desk, false, "", false, "");
    } else if (type == "offer" || type == "candidate") {
        json out;
        if (type == "offer") {
            if (!m.contains("sdp")) return SendError(id, "\"offer\" needs \"sdp\".");
            out = {{"type", "offer"}, {"sdp", m["sdp"]}};
            json ice = IceServersJson(conn.deskId);
            if (!ice.empty()) out["iceServers"] = std::move(ice);
        } else {
            if (!m.contains("candidate")) return SendError(id, "\"candidate\" needs \"candidate\".");
            out = {{"type", "candidate"}, {"candidate", m["candidate"]}, {"mid", m.value("mid", std::string())}};
        }
        if (desk.viewer == 0) return SendError(id, "No viewer is connected.");
        if (desk.accepted) return Send(desk.viewer, out);
        // The host prepares its session while its user decides; the viewer hears nothing
        // until the host accepted.
        if (desk.held.size() >= config_.limits.maxHeldMessages) {
            return SendError(id, "Too many messages before the viewer was accepted.");
        }
        desk.held.push_back(out.dump(-1, ' ', false, json::error_handler_t::replace));
    } else if (type == "disconnect") {
        if (desk.viewer != 0) Unpair(desk, true, "Host ended the session.", false, "");
    } else {
        SendError(id, "Only a viewer sends \"" + type + "\".");
    }
}

void SignalHub::HandleViewerMessage(ConnId id, Conn& conn, const std::string& type, const json& m) {
    auto it = desks_.find(conn.deskId);
    Desk* desk = (it != desks_.end() && it->second.viewer == id) ? &it->second : nullptr;
    if (type == "disconnect") {
        if (desk) Unpair(*desk, false, "", true, "Viewer disconnected.");
        return;
    }
    if (type != "answer" && type != "candidate") return SendError(id, "Only a host sends \"" + type + "\".");
    if (!desk || !desk->accepted) return SendError(id, "Not connected to a host yet.");
    if (type == "answer") {
        if (!m.contains("sdp")) return SendError(id, "\"answer\" needs \"sdp\".");
        Send(desk->host, json{{"type", "answer"}, {"sdp", m["sdp"]}});
    } else {
        if (!m.contains("candidate")) return SendError(id, "\"candidate\" needs \"candidate\".");
        Send(desk->host,
             json{{"type", "candidate"}, {"candidate", m["candidate"]}, {"mid", m.value("mid", std::string())}});
    }
}

void SignalHub::Unpair(Desk& desk, bool notifyViewer, const std::string& viewerReason, bool notifyHost,
                       const std::string& hostReason) {
    if (desk.viewer == 0) return;
    ConnId viewer = desk.viewer;
    if (auto vc = conns_.find(viewer); vc != conns_.end()) {
        vc->second.role = Role::None;
        vc->second.deskId.clear();
    }
    if (notifyViewer) Send(viewer, json{{"type", "peer_disconnected"}, {"reason", viewerReason}});
    if (notifyHost) Send(desk.host, json{{"type", "peer_disconnected"}, {"reason", hostReason}});
    desk.viewer = 0;
    desk.viewerSessionId.clear();
    desk.accepted = false;
    desk.held.clear();
}

void SignalHub::OnClosed(ConnId id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& conn = it->second;
    auto desk = desks_.find(conn.deskId);
    if (conn.role == Role::Host && desk != desks_.end() && desk->second.host == id) {
        Unpair(desk->second, true, "Host disconnected.", false, "");
        desks_.erase(desk);
        std::ostringstream msg;
        msg << "Desk " << conn.deskId << " went offline.";
        LogLine(Info, msg);
    } else if (conn.role == Role::Viewer && desk != desks_.end() && desk->second.viewer == id) {
        Unpair(desk->second, false, "", true, "Viewer disconnected.");
    }
    conns_.erase(id);
}

bool SignalHub::LockedOut(const std::string& key) {
    PruneFailures(false);
    auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    const int64_t oldest = steadyMs_() - config_.limits.pinWindowMs;
    while (!it->second.empty() && it->second.front() <= oldest) it->second.pop_front();
    const size_t limit = static_cast<size_t>(key.rfind("desk:", 0) == 0 ? config_.limits.pinFailuresPerDesk
                                                                        : config_.limits.pinFailuresPerAddress);
    return it->second.size() >= limit;
}

void SignalHub::RecordFailure(const std::string& key) {
    failures_[key].push_back(steadyMs_());
}

void SignalHub::PruneFailures(bool force) {
    const int64_t now = steadyMs_();
    if (!force && now - lastPrune_ < 60 * 1000) return;
    lastPrune_ = now;
    const int64_t oldest = now - config_.limits.pinWindowMs;
    for (auto it = failures_.begin(); it != failures_.end();) {
        while (!it->second.empty() && it->second.front() <= oldest) it->second.pop_front();
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
}

std::string SignalHub::NewDeskId() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string id = std::to_string(100000000 + RandomBelow(900000000));
        if (desks_.count(id)) continue;
        std::string hash;
        auto result = store_.TokenHash(id, hash);
        if (result == DeskStore::Result::NotFound) return id;
        if (result == DeskStore::Result::Failed) return {};
    }
    return {};
}

json SignalHub::IceServersJson(const std::string& deskId) const {
    json list = json::array();
    if (!config_.stunUrls.empty()) list.push_back(json{{"urls", config_.stunUrls}});
    if (!config_.turnUrls.empty()) {
        std::string user = config_.turnUser, password = config_.turnPassword;
        if (!config_.turnSecret.empty()) {
            // coturn's REST scheme: "<expiry unix time>:<name>", signed with the shared secret.
            user = std::to_string(unixSeconds_() + config_.turnCredentialSeconds) + ":" +
                   (deskId.empty() ? std::string("orlith") : deskId);
            password = TurnPassword(config_.turnSecret, user);
        }
        list.push_back(json{{"urls", config_.turnUrls}, {"username", user}, {"credential", password}});
    }
    return list;
}

}  // namespace brelin::server
