#include "app/RealSessions.h"

#include "host/HostSession.h"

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

}  // namespace

// The viewer session is not in the tree yet: until it is bound here, every offer fails with
// "Session initialization failed.".
SessionFactory RealSessionFactory() {
    SessionFactory f;
    f.makeHost = []() -> std::shared_ptr<HostSessionPort> { return std::make_shared<RealHostSession>(); };
    return f;
}

}  // namespace brelin
