#pragma once

// What the connection flow needs of the two session kinds, and nothing more. The program binds
// these to HostSession and ViewerSession (RealSessions.h); the flow's own tests bind them to
// stand-ins, so the flow, the windows and the posted events run unchanged around them.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/Latency.h"
#include "signaling/IceServers.h"
#include "transport/WireTypes.h"

namespace brelin {

// The host end of one session (one per incoming request).
class HostSessionPort {
public:
    struct Callbacks {
        std::function<void(const std::string& type, const std::string& sdp)> sendLocalDescription;
        std::function<void(const std::string& candidate, const std::string& mid)> sendLocalCandidate;
        std::function<void(const std::string& state)> stateChanged;
    };

    virtual ~HostSessionPort() = default;
    virtual void SetIceServers(std::vector<IceServerEntry> servers) = 0;
    virtual void SetApprovalMode(bool needsAcceptance) = 0;
    // Starts screen capture and the peer connection; the offer leaves through the callbacks.
    // May throw what the WebRTC layer throws.
    virtual bool Initialize(Callbacks callbacks) = 0;
    virtual void ApplyRemoteDescription(const std::string& sdp, const std::string& type) = 0;
    virtual void AddRemoteCandidate(const std::string& candidate, const std::string& mid) = 0;
    // The host's user accepted: streaming may start.
    virtual void Accept() = 0;
    virtual void Shutdown() = 0;
};

// The viewer end of one session (one per accepted attempt, built when the offer arrives).
class ViewerSessionPort {
public:
    struct Callbacks {
        std::function<void(const std::string& type, const std::string& sdp)> onLocalDescription;
        std::function<void(const std::string& candidate, const std::string& mid)> onLocalCandidate;
        std::function<void(const std::string& state)> onStateChange;
        // A whole-frame picture: NV12, width * height luma bytes then the interleaved chroma.
        std::function<void(std::span<const uint8_t> nv12, uint32_t width, uint32_t height)> onFrame;
        std::function<void(const CursorUpdatePacket& packet, std::span<const uint8_t> shape)> onCursor;
        std::function<void(const LatencyStats& stats)> onLatency;
        // The video layer (NV12 as above) and the per-cell ownership mask.
        std::function<void(std::span<const uint8_t> nv12, uint32_t width, uint32_t height)> onVideoFrame;
        std::function<void(std::span<const uint8_t> owners, uint32_t columns, uint32_t rows, uint32_t desktopWidth,
                           uint32_t desktopHeight)>
            onMask;
        // Lossless cells (BGRA) of a delivered frame, then one call without pixels and with the
        // end-of-frame flag set.
        std::function<void(std::span<const uint8_t> bgra, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                           uint32_t desktopWidth, uint32_t desktopHeight, bool endOfFrame)>
            onTile;
        std::function<void(const MoveRect& move)> onMove;
    };

    virtual ~ViewerSessionPort() = default;
    virtual void SetIceServers(std::vector<IceServerEntry> servers) = 0;
    // Installs every callback and creates the peer connection.
    virtual bool Initialize(Callbacks callbacks) = 0;
    virtual void SetRemoteDescription(const std::string& sdp, const std::string& type) = 0;
    virtual void AddRemoteCandidate(const std::string& candidate, const std::string& mid) = 0;
    // Thread-safe; false when the channel is not open (nothing was sent).
    virtual bool SendInputEvent(const InputEvent& event) = 0;
    virtual bool SendPointerMove(int32_t x, int32_t y) = 0;
    virtual void Shutdown() = 0;
};

// Makes a fresh session of each kind; an empty result counts as a failed initialisation.
struct SessionFactory {
    std::function<std::shared_ptr<HostSessionPort>()> makeHost;
    std::function<std::shared_ptr<ViewerSessionPort>()> makeViewer;
};

}  // namespace brelin
