#include "app/RealSessions.h"

#include "host/HostSession.h"
#include "viewer/ViewerSession.h"

namespace brelin {

namespace {

class RealHostSession : public HostSessionPort {
public:
    void SetIceServers(std::vector<IceServerEntry> servers) override {
        session_.setIceServers(ToIceServerDescriptions(servers));
    }
    void SetApprovalMode(bool needsAcceptance) override { session_.setApprovalMode(needsAcceptance); }
    bool Initialize(Callbacks c) override {
        return session_.Initialize(std::move(c.sendLocalDescription), std::move(c.sendLocalCandidate),
                                   std::move(c.stateChanged));
    }
    void ApplyRemoteDescription(const std::string& sdp, const std::string& type) override {
        session_.applyRemoteDescription(sdp, type);
    }
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid) override {
        session_.addRemoteCandidate(candidate, mid);
    }
    void Accept() override { session_.accept(); }
    void Shutdown() override { session_.shutdown(); }

private:
    HostSession session_;  // the X display: screen capture and input injection on DISPLAY
};

class RealViewerSession : public ViewerSessionPort {
public:
    void SetIceServers(std::vector<IceServerEntry> servers) override {
        session_.SetIceServers(ToIceServerDescriptions(servers));
    }
    bool Initialize(Callbacks c) override {
        // The renderer takes video from system memory only: no device, no onTexture.
        if (!session_.Initialize(std::move(c.onLocalDescription), std::move(c.onLocalCandidate),
                                 std::move(c.onStateChange), std::move(c.onFrame), std::move(c.onCursor),
                                 std::move(c.onLatency))) {
            return false;
        }
        session_.SetVideoCallbacks(std::move(c.onVideoFrame), std::move(c.onMask));
        session_.onMove = std::move(c.onMove);
        session_.onTile = std::move(c.onTile);
        return true;
    }
    void SetRemoteDescription(const std::string& sdp, const std::string& type) override {
        session_.SetRemoteDescription(sdp, type);
    }
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid) override {
        session_.AddRemoteCandidate(candidate, mid);
    }
    bool SendInputEvent(const InputEvent& event) override { return session_.SendInputEvent(event); }
    bool SendPointerMove(int32_t x, int32_t y) override { return session_.SendPointerMove(x, y); }
    void Shutdown() override { session_.Shutdown(); }

private:
    ViewerSession session_;
};

}  // namespace

SessionFactory RealSessionFactory() {
    SessionFactory f;
    f.makeHost = []() -> std::shared_ptr<HostSessionPort> { return std::make_shared<RealHostSession>(); };
    f.makeViewer = []() -> std::shared_ptr<ViewerSessionPort> { return std::make_shared<RealViewerSession>(); };
    return f;
}

}  // namespace brelin
