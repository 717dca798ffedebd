#include "server/SignalHub.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "server/Crypto.h"
#include "server/HubMessage.h"

namespace brelin::server {

namespace {

using json = nlohmann::json;

bool IsTokenShaped(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string Dump(const json& message) {
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string PeerDisconnected(const std::string& reason) {
    return Dump(json{{"type", "peer_disconnected"}, {"reason", reason}});
}

// Relayed candidates and answers are rebuilt from their known keys, as the JSON library would
// write them (keys in order), without building a document: they are most of the traffic.
std::string CandidateText(const HubMessage& m) {
    std::string out;
    const std::string& mid = m.mid ? *m.mid : std::string();
    out.reserve(m.candidate->size() + mid.size() + 48);
    out += "{\"candidate\":";
    AppendJsonString(out, *m.candidate);
    out += ",\"mid\":";
    AppendJsonString(out, mid);
    out += ",\"type\":\"candidate\"}";
    return out;
}

std::string AnswerText(const HubMessage& m) {
    std::string out;
    out.reserve(m.sdp->size() + 32);
    out += "{\"sdp\":";
    AppendJsonString(out, *m.sdp);
    out += ",\"type\":\"answer\"}";
    return out;
}

}  // namespace

SignalHub::SignalHub(DeskRegistry& registry, Directory& directory, HubConfig config, Clock steadyMs, Clock unixSeconds)
    : registry_(registry),
      directory_(directory),
      config_(std::move(config)),
      steadyMs_(std::move(steadyMs)),
      unixSeconds_(std::move(unixSeconds)) {
    lastRefresh_ = steadyMs_();
    SetLog(LogDirect);
}

void SignalHub::SetLog(LogSink log) {
    log_ = log ? std::move(log) : LogSink(LogDirect);
}

void SignalHub::SendText(ConnId id, std::string text) {
    if (transport_) transport_->Send(id, std::move(text));
}

void SignalHub::Send(ConnId id, const json& message) {
    SendText(id, Dump(message));
}

void SignalHub::SendError(ConnId id, const std::string& message) {
    Send(id, json{{"type", "error"}, {"message", message}});
}

void SignalHub::Note(LogLimiter& limiter, LogLevel level, const std::function<std::string()>& text) {
    if (limiter.Admit(level, "SignalServer", static_cast<uint64_t>(steadyMs_()) * 1000)) log_(level, text());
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
    // A register or join still waiting for the store is not what this time-out is for.
    if (it == conns_.end() || it->second.identified || it->second.waiting) return;
    std::ostringstream msg;
    msg << "No register or join within " << seconds << " seconds; closing.";
    SendError(id, msg.str());
    if (transport_) transport_->Close(id);
}

void SignalHub::OnTick() {
    const int64_t now = steadyMs_();
    for (LogLimiter* l : limiters_) l->Flush(static_cast<uint64_t>(now) * 1000);
    directory_.Tick(now);
    if (now - lastRefresh_ >= config_.refreshIntervalMs) {
        lastRefresh_ = now;
        std::vector<std::string> online;
        online.reserve(desks_.size());
        for (const auto& [deskId, desk] : desks_) online.push_back(deskId);
        if (!online.empty()) {
            directory_.Renew(online);
            registry_.Refresh(std::move(online), unixSeconds_());
        }
    }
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
    HubMessage m;
    std::string error;
    if (!ParseHubMessage(text, m, error)) return SendError(id, error);
    const std::string& t = m.type;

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

// ---------------------------------------------------------------------------------------------
// Registration

void SignalHub::HandleRegister(ConnId id, Conn& conn, const HubMessage& m) {
    if (conn.role != Role::None || conn.waiting) {
        return SendError(id, "This connection has already registered or joined.");
    }
    const bool hasId = m.id.has_value(), hasToken = m.token.has_value();
    if (hasId != hasToken) return SendError(id, "\"register\" needs both \"id\" and \"token\", or neither.");
    const std::string askedId = hasId ? *m.id : std::string();
    const std::string askedToken = hasToken ? *m.token : std::string();
    conn.waiting = true;
    // Only well-formed identities reach the store; anything else gets a new Desk ID.
    const bool lookup = IsDeskIdShaped(askedId) && IsTokenShaped(askedToken);
    registry_.Register(lookup ? askedId : std::string(), lookup ? askedToken : std::string(), unixSeconds_(),
                       [this, id, askedId](Registration r) { FinishRegister(id, askedId, std::move(r), 0); });
}

void SignalHub::FinishRegister(ConnId id, const std::string& askedId, Registration r, int attempt) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;  // the host left meanwhile; its row stays for a later token
    Conn& conn = it->second;
    if (!r.ok) {
        conn.waiting = false;
        log_(Error, r.error);
        return SendError(id, "Registration failed: server storage error.");
    }
    if (!askedId.empty() && !r.reused) {
        Note(tokenLines_, Warn, [&] {
            std::ostringstream msg;
            msg << "Unknown desk or wrong token from " << conn.address << "; issuing a new Desk ID.";
            return msg.str();
        });
    }
    if (!r.reused && desks_.count(r.deskId) && attempt < 3) {
        // A new ID that an online host still holds (its row expired while it was connected):
        // ask for another one.
        return registry_.Register({}, {}, unixSeconds_(), [this, id, askedId, attempt](Registration again) {
            FinishRegister(id, askedId, std::move(again), attempt + 1);
        });
    }
    const std::string deskId = r.deskId, token = r.token;
    const bool reused = r.reused;
    const std::string pin = RandomDigits(6);
    directory_.Online(deskId, Here(id), pin, [this, id, deskId, token, pin, reused](bool ok, Location previous) {
        auto it = conns_.find(id);
        if (it == conns_.end()) {
            if (ok) directory_.Offline(deskId, Here(id));
            return;
        }
        Conn& conn = it->second;
        conn.waiting = false;
        if (!ok) {
            log_(Error, "Desk directory write failed for desk " + deskId + ".");
            return SendError(id, "Registration failed: server storage error.");
        }
        // The token proves ownership, so a new connection takes the desk over from an old one
        // (typically a host reconnecting before its dead socket was noticed).
        if (auto old = desks_.find(deskId); old != desks_.end()) {
            Displace(old->second.host, deskId);
        } else if (!previous.empty() && !IsLocal(previous) && bus_) {
            BusMessage d;
            d.kind = BusMessage::Kind::Displace;
            d.to = previous.conn;
            d.deskId = deskId;
            bus_->Send(previous.instance, std::move(d));
        }
        Desk desk;
        desk.host = id;
        desk.pin = pin;
        desks_[deskId] = std::move(desk);
        conn.role = Role::Host;
        conn.deskId = deskId;
        conn.identified = true;
        Note(registerLines_, Info, [&] {
            std::ostringstream msg;
            msg << "Desk " << deskId << " registered from " << conn.address << " (" << (reused ? "known" : "new")
                << " identity).";
            return msg.str();
        });
        Send(id, json{{"type", "registered"}, {"id", deskId}, {"pin", pin}, {"token", token}});
    });
}

void SignalHub::Displace(ConnId host, const std::string& deskId) {
    auto d = desks_.find(deskId);
    if (d == desks_.end() || d->second.host != host) return;
    EndPairing(deskId, d->second, PeerDisconnected("Host disconnected."));
    desks_.erase(d);
    if (auto oc = conns_.find(host); oc != conns_.end()) {
        oc->second.role = Role::None;
        oc->second.deskId.clear();
        SendError(host, "This desk was registered again from another connection.");
        if (transport_) transport_->Close(host);
    }
}

// ---------------------------------------------------------------------------------------------
// Joining

void SignalHub::HandleJoin(ConnId id, Conn& conn, const HubMessage& m) {
    if (conn.role != Role::None || conn.waiting) {
        return SendError(id, "This connection has already registered or joined.");
    }
    if (!m.id || !m.pin) return SendError(id, "\"join\" needs \"id\" and \"pin\".");
    const std::string& deskId = *m.id;
    const std::string& pin = *m.pin;
    const std::string sessionId = RandomHex(16);
    conn.waiting = true;
    directory_.Join(deskId, pin, conn.address, sessionId,
                    [this, id, deskId, sessionId](JoinOutcome out) { FinishJoin(id, deskId, sessionId, out); });
}

void SignalHub::FinishJoin(ConnId id, const std::string& deskId, const std::string& sessionId, const JoinOutcome& out) {
    auto it = conns_.find(id);
    if (it == conns_.end()) {
        if (out.kind == JoinOutcome::Kind::Paired) directory_.Unpaired(deskId, sessionId);
        return;
    }
    Conn& conn = it->second;
    conn.waiting = false;
    const bool wellFormed = IsDeskIdShaped(deskId);
    switch (out.kind) {
        case JoinOutcome::Kind::LockedOut:
            Note(refusedLines_, Warn, [&] {
                std::ostringstream msg;
                msg << "Join refused (too many wrong PINs) for desk " << (wellFormed ? deskId : "?") << " from "
                    << conn.address << ".";
                return msg.str();
            });
            return SendError(id, "Too many wrong PINs. Try again later.");
        case JoinOutcome::Kind::Invalid:
            Note(wrongPinLines_, Warn, [&] {
                std::ostringstream msg;
                msg << "Join with a wrong Desk ID or PIN from " << conn.address << ".";
                return msg.str();
            });
            return SendError(id, "Invalid Desk ID or PIN.");
        case JoinOutcome::Kind::Busy:
            return SendError(id, "This desk is busy with another connection.");
        case JoinOutcome::Kind::BackedOff:
            return SendError(id, "The host declined a request from here a moment ago. Try again later.");
        case JoinOutcome::Kind::Failed:
            return SendError(id, "Join failed: server storage error.");
        case JoinOutcome::Kind::Paired:
            break;
    }
    conn.role = Role::Viewer;
    conn.deskId = deskId;
    conn.sessionId = sessionId;
    conn.host = out.host;
    if (!IsLocal(out.host)) directory_.Watch(out.host.instance);
    conn.accepted = false;
    conn.identified = true;
    Note(joinLines_, Info, [&] {
        std::ostringstream msg;
        msg << "Viewer " << sessionId << " from " << conn.address << " is asking desk " << deskId << ".";
        return msg.str();
    });
    Send(id, json{{"type", "waiting_approval"}});
    BusMessage request;
    request.kind = BusMessage::Kind::Request;
    request.to = out.host.conn;
    request.deskId = deskId;
    request.sessionId = sessionId;
    request.from = Here(id);
    request.address = conn.address;
    Route(out.host, std::move(request));
}

// ---------------------------------------------------------------------------------------------
// Between the two sides (on one instance or through the bus)

void SignalHub::Route(const Location& to, BusMessage m) {
    if (IsLocal(to)) return OnBusMessage(m);
    if (bus_) bus_->Send(to.instance, std::move(m));
}

void SignalHub::OnBusMessage(const BusMessage& m) {
    switch (m.kind) {
        case BusMessage::Kind::Request:
            return HostRequest(m);
        case BusMessage::Kind::Accepted:
            return ViewerAccepted(m.to, m.sessionId);
        case BusMessage::Kind::ToViewer:
            return ViewerDeliver(m.to, m.sessionId, m.text);
        case BusMessage::Kind::EndViewer:
            return ViewerEnd(m.to, m.sessionId, m.text);
        case BusMessage::Kind::ToHost:
            return HostDeliver(m.to, m.deskId, m.sessionId, m.text);
        case BusMessage::Kind::ViewerLeft:
            return HostViewerLeft(m.to, m.deskId, m.sessionId, m.text);
        case BusMessage::Kind::Displace:
            return Displace(m.to, m.deskId);
    }
}

void SignalHub::HostRequest(const BusMessage& m) {
    auto d = desks_.find(m.deskId);
    if (d == desks_.end() || d->second.host != m.to) {
        // The host went away before it heard of this viewer (or the store still named a
        // connection that has gone: that entry goes too).
        directory_.Unpaired(m.deskId, m.sessionId);
        if (d == desks_.end()) directory_.Offline(m.deskId, Here(m.to));
        BusMessage end;
        end.kind = BusMessage::Kind::EndViewer;
        end.to = m.from.conn;
        end.sessionId = m.sessionId;
        end.text = PeerDisconnected("Host disconnected.");
        return Route(m.from, std::move(end));
    }
    Desk& desk = d->second;
    if (!desk.viewer.empty()) {
        // The directory let this viewer in, so the one before has gone; its own notice may
        // still be on its way from another instance. The host hears of it first.
        ClearHeld(desk);
        desk.viewer = Location{};
        desk.sessionId.clear();
        desk.accepted = false;
        SendText(desk.host, PeerDisconnected("Viewer disconnected."));
    }
    desk.viewer = m.from;
    desk.sessionId = m.sessionId;
    desk.viewerAddress = m.address;
    desk.accepted = false;
    if (!IsLocal(m.from)) directory_.Watch(m.from.instance);
    json request = {{"type", "request_connection"}, {"viewerSessionId", m.sessionId}};
    json ice = IceServersJson(m.deskId);
    if (!ice.empty()) request["iceServers"] = std::move(ice);
    Send(desk.host, request);
}

void SignalHub::ViewerAccepted(ConnId viewer, const std::string& sessionId) {
    auto it = conns_.find(viewer);
    if (it == conns_.end() || it->second.role != Role::Viewer || it->second.sessionId != sessionId) return;
    it->second.accepted = true;
    Send(viewer, json{{"type", "accepted"}});
}

void SignalHub::ViewerDeliver(ConnId viewer, const std::string& sessionId, std::string text) {
    auto it = conns_.find(viewer);
    if (it == conns_.end() || it->second.role != Role::Viewer || it->second.sessionId != sessionId ||
        !it->second.accepted) {
        return;
    }
    SendText(viewer, std::move(text));
}

void SignalHub::ViewerEnd(ConnId viewer, const std::string& sessionId, const std::string& text) {
    auto it = conns_.find(viewer);
    if (it == conns_.end() || it->second.role != Role::Viewer || it->second.sessionId != sessionId) return;
    Conn& conn = it->second;
    conn.role = Role::None;
    conn.deskId.clear();
    conn.sessionId.clear();
    conn.host = Location{};
    conn.accepted = false;
    if (!text.empty()) SendText(viewer, text);
}

void SignalHub::HostDeliver(ConnId host, const std::string& deskId, const std::string& sessionId, std::string text) {
    auto d = desks_.find(deskId);
    if (d == desks_.end() || d->second.host != host || d->second.sessionId != sessionId || !d->second.accepted) return;
    SendText(host, std::move(text));
}

void SignalHub::HostViewerLeft(ConnId host, const std::string& deskId, const std::string& sessionId,
                               const std::string& reason) {
    auto d = desks_.find(deskId);
    if (d == desks_.end() || d->second.host != host || d->second.sessionId != sessionId) return;
    Desk& desk = d->second;
    ClearHeld(desk);
    desk.viewer = Location{};
    desk.sessionId.clear();
    desk.accepted = false;
    SendText(host, PeerDisconnected(reason));
}

void SignalHub::EndPairing(const std::string& deskId, Desk& desk, const std::string& viewerText) {
    if (desk.viewer.empty()) return;
    const Location viewer = desk.viewer;
    const std::string sessionId = desk.sessionId;
    ClearHeld(desk);
    desk.viewer = Location{};
    desk.sessionId.clear();
    desk.accepted = false;
    directory_.Unpaired(deskId, sessionId);
    BusMessage end;
    end.kind = BusMessage::Kind::EndViewer;
    end.to = viewer.conn;
    end.sessionId = sessionId;
    end.text = viewerText;
    Route(viewer, std::move(end));
}

void SignalHub::ClearHeld(Desk& desk) {
    if (desk.heldBytes > 0) {
        auto h = conns_.find(desk.host);
        DropHeldAccounting(h != conns_.end() ? h->second.address : std::string(), desk.heldBytes);
    }
    desk.held.clear();
    desk.held.shrink_to_fit();
    desk.heldBytes = 0;
}

void SignalHub::DropHeldAccounting(const std::string& address, size_t bytes) {
    heldTotal_ -= std::min(heldTotal_, bytes);
    auto a = heldByAddress_.find(address);
    if (a == heldByAddress_.end()) return;
    a->second -= std::min(a->second, bytes);
    if (a->second == 0) heldByAddress_.erase(a);
}

// ---------------------------------------------------------------------------------------------
// What hosts and viewers send

void SignalHub::HandleHostMessage(ConnId id, Conn& conn, const std::string& type, const HubMessage& m) {
    auto it = desks_.find(conn.deskId);
    if (it == desks_.end() || it->second.host != id) return SendError(id, "Register first.");
    const std::string& deskId = it->first;
    Desk& desk = it->second;

    // A host that names the request it answers: what answers a request that has gone is
    // dropped, so it cannot reach the viewer who came next. A host that names none is taken to
    // answer the current request.
    if (m.viewerSessionId && *m.viewerSessionId != desk.sessionId) {
        Note(staleLines_, Info,
             [&] { return "Dropped \"" + type + "\" from desk " + deskId + ": it answers an earlier request."; });
        return;
    }
    const bool pending = !desk.viewer.empty() && !desk.accepted;

    if (type == "accept") {
        if (!pending) return SendError(id, "No connection request is pending.");
        desk.accepted = true;
        desk.pin.clear();
        directory_.Accepted(deskId, desk.sessionId);  // one session per PIN; the host registers again afterwards
        BusMessage accepted;
        accepted.kind = BusMessage::Kind::Accepted;
        accepted.to = desk.viewer.conn;
        accepted.sessionId = desk.sessionId;
        Route(desk.viewer, std::move(accepted));
        // Route may have ended the pairing (a viewer that had gone): look the desk up again.
        auto again = desks_.find(deskId);
        if (again == desks_.end() || again->second.viewer.empty()) return;
        Desk& d = again->second;
        std::vector<std::string> held = std::move(d.held);
        ClearHeld(d);
        const Location viewer = d.viewer;
        const std::string sessionId = d.sessionId;
        for (auto& text : held) {
            BusMessage relay;
            relay.kind = BusMessage::Kind::ToViewer;
            relay.to = viewer.conn;
            relay.sessionId = sessionId;
            relay.text = std::move(text);
            Route(viewer, std::move(relay));
        }
        Note(sessionLines_, Info, [&] {
            std::ostringstream msg;
            msg << "Desk " << deskId << " accepted viewer " << sessionId << ".";
            return msg.str();
        });
    } else if (type == "reject") {
        if (!pending) return SendError(id, "No connection request is pending.");
        json rejected = {{"type", "rejected"}};
        if (m.reason) rejected["reason"] = *m.reason;
        Note(sessionLines_, Info, [&] {
            std::ostringstream msg;
            msg << "Desk " << deskId << " rejected viewer " << desk.sessionId << ".";
            return msg.str();
        });
        directory_.Rejected(deskId, desk.viewerAddress);
        EndPairing(deskId, desk, Dump(rejected));
    } else if (type == "offer" || type == "candidate") {
        std::string text;
        if (type == "offer") {
            if (!m.sdp) return SendError(id, "\"offer\" needs \"sdp\".");
            if (desk.viewer.empty()) return SendError(id, "No viewer is connected.");
            json out = {{"type", "offer"}, {"sdp", *m.sdp}};
            json ice = IceServersJson(deskId);
            if (!ice.empty()) out["iceServers"] = std::move(ice);
            text = Dump(out);
        } else {
            if (!m.candidate) return SendError(id, "\"candidate\" needs \"candidate\".");
            if (desk.viewer.empty()) return SendError(id, "No viewer is connected.");
            text = CandidateText(m);
        }
        if (desk.accepted) {
            BusMessage relay;
            relay.kind = BusMessage::Kind::ToViewer;
            relay.to = desk.viewer.conn;
            relay.sessionId = desk.sessionId;
            relay.text = std::move(text);
            return Route(desk.viewer, std::move(relay));
        }
        // The host prepares its session while its user decides; the viewer hears nothing
        // until the host accepted.
        const HubLimits& limits = config_.limits;
        if (desk.held.size() >= limits.maxHeldMessages || desk.heldBytes + text.size() > limits.maxHeldBytesPerCouple) {
            return SendError(id, "Too many messages before the viewer was accepted.");
        }
        size_t& byAddress = heldByAddress_[conn.address];
        if (byAddress + text.size() > limits.maxHeldBytesPerAddress) {
            if (byAddress == 0) heldByAddress_.erase(conn.address);
            return SendError(id, "Too many messages held for viewers from this address.");
        }
        if (heldTotal_ + text.size() > limits.maxHeldBytesTotal) {
            if (byAddress == 0) heldByAddress_.erase(conn.address);
            return SendError(id, "The server is holding too many messages. Try again later.");
        }
        byAddress += text.size();
        heldTotal_ += text.size();
        desk.heldBytes += text.size();
        desk.held.push_back(std::move(text));
    } else if (type == "disconnect") {
        EndPairing(deskId, desk, PeerDisconnected("Host ended the session."));
    } else {
        SendError(id, "Only a viewer sends \"" + type + "\".");
    }
}

void SignalHub::HandleViewerMessage(ConnId id, Conn& conn, const std::string& type, const HubMessage& m) {
    if (type == "disconnect") {
        BusMessage left;
        left.kind = BusMessage::Kind::ViewerLeft;
        left.to = conn.host.conn;
        left.deskId = conn.deskId;
        left.sessionId = conn.sessionId;
        left.text = "Viewer disconnected.";
        const Location host = conn.host;
        directory_.Unpaired(conn.deskId, conn.sessionId);
        conn.role = Role::None;
        conn.deskId.clear();
        conn.sessionId.clear();
        conn.host = Location{};
        conn.accepted = false;
        return Route(host, std::move(left));
    }
    if (type != "answer" && type != "candidate") return SendError(id, "Only a host sends \"" + type + "\".");
    if (!conn.accepted) return SendError(id, "Not connected to a host yet.");
    std::string text;
    if (type == "answer") {
        if (!m.sdp) return SendError(id, "\"answer\" needs \"sdp\".");
        text = AnswerText(m);
    } else {
        if (!m.candidate) return SendError(id, "\"candidate\" needs \"candidate\".");
        text = CandidateText(m);
    }
    BusMessage relay;
    relay.kind = BusMessage::Kind::ToHost;
    relay.to = conn.host.conn;
    relay.deskId = conn.deskId;
    relay.sessionId = conn.sessionId;
    relay.text = std::move(text);
    Route(conn.host, std::move(relay));
}

void SignalHub::OnClosed(ConnId id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& conn = it->second;
    if (conn.role == Role::Host) {
        auto desk = desks_.find(conn.deskId);
        if (desk != desks_.end() && desk->second.host == id) {
            const std::string deskId = conn.deskId;
            EndPairing(deskId, desk->second, PeerDisconnected("Host disconnected."));
            desks_.erase(deskId);
            directory_.Offline(deskId, Here(id));
            Note(sessionLines_, Info, [&] { return "Desk " + deskId + " went offline."; });
        }
    } else if (conn.role == Role::Viewer) {
        BusMessage left;
        left.kind = BusMessage::Kind::ViewerLeft;
        left.to = conn.host.conn;
        left.deskId = conn.deskId;
        left.sessionId = conn.sessionId;
        left.text = "Viewer disconnected.";
        const Location host = conn.host;
        directory_.Unpaired(conn.deskId, conn.sessionId);
        conns_.erase(it);
        return Route(host, std::move(left));
    }
    conns_.erase(id);
}

void SignalHub::OnInstanceDown(const std::string& instance) {
    if (instance == directory_.InstanceId()) return;
    for (auto& [deskId, desk] : desks_) {
        if (!desk.viewer.empty() && desk.viewer.instance == instance) {
            const std::string sessionId = desk.sessionId;
            HostViewerLeft(desk.host, deskId, sessionId, "Viewer disconnected.");
            directory_.Unpaired(deskId, sessionId);
        }
    }
    std::vector<std::pair<ConnId, std::string>> orphans;
    for (auto& [id, conn] : conns_) {
        if (conn.role == Role::Viewer && conn.host.instance == instance) orphans.emplace_back(id, conn.sessionId);
    }
    for (auto& [id, sessionId] : orphans) {
        auto c = conns_.find(id);
        if (c != conns_.end()) directory_.Unpaired(c->second.deskId, sessionId);
        ViewerEnd(id, sessionId, PeerDisconnected("Host disconnected."));
    }
}

void SignalHub::OnBusLost() {
    std::vector<std::string> instances;
    for (const auto& [deskId, desk] : desks_) {
        if (!desk.viewer.empty() && !IsLocal(desk.viewer)) instances.push_back(desk.viewer.instance);
    }
    for (const auto& [id, conn] : conns_) {
        if (conn.role == Role::Viewer && !IsLocal(conn.host)) instances.push_back(conn.host.instance);
    }
    std::sort(instances.begin(), instances.end());
    instances.erase(std::unique(instances.begin(), instances.end()), instances.end());
    for (const auto& instance : instances) OnInstanceDown(instance);
}

void SignalHub::ReassertOnline() {
    for (const auto& [deskId, desk] : desks_) directory_.Reassert(deskId, Here(desk.host), desk.pin, desk.sessionId);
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
