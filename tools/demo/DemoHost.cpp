#include "demo/DemoHost.h"

#include <cstring>
#include <exception>
#include <sstream>

#include "base/Log.h"
#include "signaling/IceServers.h"

namespace brelin::demo {

namespace {

// A screen's sides are even (capture rounds them down): an odd picture loses its last column or row.
PlayerFrame ToFrame(const DesktopImage& desktop) {
    PlayerFrame f;
    f.width = desktop.width & ~1u;
    f.height = desktop.height & ~1u;
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(f.width) * f.height * 4);
    for (uint32_t y = 0; y < f.height; ++y)
        std::memcpy(pixels->data() + size_t(y) * f.width * 4, desktop.pixels.data() + size_t(y) * desktop.width * 4,
                    size_t(f.width) * 4);
    f.pixels = std::move(pixels);
    return f;
}

}  // namespace

DemoHost::DemoHost(Signals& signals) : signals_(signals) {
    signaling_.onConnected = [this] { signaling_.SendRegister(); };
    signaling_.onRegistered = [this](const std::string& id, const std::string& pin) {
        {
            std::lock_guard<std::mutex> lock(infoMutex_);
            deskId_ = id;
            pin_ = pin;
        }
        registered_ = true;
        signals_.Changed();
    };
    signaling_.onConnectionRequest = [this](const std::string&) {
        requested_ = true;
        signals_.Changed();
    };
    signaling_.onAnswer = [this](const std::string& sdp) {
        if (auto s = session()) s->applyRemoteDescription(sdp, "answer");
    };
    signaling_.onCandidate = [this](const std::string& candidate, const std::string& mid) {
        if (auto s = session()) s->addRemoteCandidate(candidate, mid);
    };
    signaling_.onPeerDisconnected = [this](const std::string& reason) {
        {
            std::lock_guard<std::mutex> lock(infoMutex_);
            disconnectReason_ = reason;
        }
        // The viewer is leaving: its channels and connection closing from now on are expected.
        ending_ = true;
        peerDisconnected_ = true;
        signals_.Changed();
    };
    signaling_.onError = [this](const std::string& message) {
        if (!ending_) signals_.Fail("host signaling error: " + message);
    };
    signaling_.onDisconnected = [this] {
        if (!ending_) signals_.Fail("the host lost its connection to the signaling server");
    };
}

DemoHost::~DemoHost() {
    Shutdown();
}

bool DemoHost::Connect(const std::string& url) {
    return signaling_.Connect(url);
}

std::string DemoHost::deskId() {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return deskId_;
}

std::string DemoHost::pin() {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return pin_;
}

std::string DemoHost::peerDisconnectReason() {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return disconnectReason_;
}

std::shared_ptr<HostSession> DemoHost::session() const {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return session_;
}

bool DemoHost::Prepare(const DesktopImage& desktop, std::string& error) {
    if (desktop.width < 2 || desktop.height < 2 || desktop.pixels.size() < size_t(desktop.width) * desktop.height * 4) {
        error = "the desktop picture is empty";
        return false;
    }
    // The servers the signaling server handed out with the request. The program's built-in
    // defaults are public hosts, which this loopback demo must never contact.
    std::vector<IceServerDescription> servers = ToIceServerDescriptions(signaling_.GetIceServers());
    if (servers.empty()) {
        error = "the signaling server sent no ICE servers with the request (the public defaults are not used here)";
        return false;
    }
    picture_ = ToFrame(desktop);
    HostSessionSettings settings;
    settings.frameSource = std::make_shared<FramePlayer>(std::vector<PlayerFrame>{picture_});
    settings.inputSink = std::make_shared<InputRecorder>();
    auto s = std::make_shared<HostSession>(settings);
    s->setIceServers(servers);
    s->setApprovalMode(true);
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        session_ = s;
    }
    try {
        const bool ok = s->Initialize(
            [this](const std::string&, const std::string& sdp) { signaling_.SendOffer(sdp); },
            [this](const std::string& candidate, const std::string& mid) { signaling_.SendCandidate(candidate, mid); },
            [this](const std::string& state) {
                if (!ending_ && (state == "Failed" || state == "Disconnected" || state == "Closed")) {
                    signals_.Fail("the host's peer connection became " + state);
                }
                signals_.Changed();
            });
        if (!ok) {
            error = "the host session could not start screen capture";
            return false;
        }
    } catch (const std::exception& e) {
        error = std::string("the host session's peer connection set-up failed: ") + e.what();
        return false;
    }
    return true;
}

void DemoHost::Accept() {
    if (auto s = session()) s->accept();
    signaling_.SendAccept();
}

bool DemoHost::connected() const {
    auto s = session();
    return s && s->isConnected();
}

bool DemoHost::streaming() const {
    auto s = session();
    return s && s->isStreaming();
}

uint32_t DemoHost::viewerCapabilities() const {
    auto s = session();
    return s ? s->viewerCapabilities() : 0;
}

DemoHost::Totals DemoHost::totals() const {
    Totals t;
    auto s = session();
    if (!s) return t;
    const HostSessionCounters& c = s->counters();
    t.batches = c.batches;
    t.cells = c.cellsSent;
    t.cacheHits = c.cacheHits;
    t.deferred = c.cellsDeferred;
    t.lost = c.cellsLost;
    t.videoBytes = c.videoBytes;
    t.targetBps = s->TargetBps();
    return t;
}

void DemoHost::SendDisconnect() {
    ending_ = true;
    signaling_.SendDisconnect();
}

void DemoHost::Shutdown() {
    // From here on closing channels and connections are expected, not failures.
    ending_ = true;
    signaling_.Close();
    std::shared_ptr<HostSession> s;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        s = std::move(session_);
    }
    if (s) s->shutdown();
}

}  // namespace brelin::demo
