#pragma once

// The host half of the demo: the host's signaling wired to a real HostSession. It registers with
// signaling, prepares a HostSession when a viewer asks (the desktop picture played as the screen,
// the viewer's input kept in a recorder instead of injected), relays the offer, the answer and
// the candidates, and accepts. From then on the session streams the picture on its own: its
// capture loop sends the cells, learns from the viewer's feedback what arrived and sends again
// what was lost.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "demo/DesktopSource.h"
#include "demo/Signals.h"
#include "host/HostSession.h"
#include "host_media/FramePlayer.h"
#include "host_media/InputRecorder.h"
#include "signaling/SignalingClient.h"

namespace brelin::demo {

class DemoHost {
public:
    explicit DemoHost(Signals& signals);
    ~DemoHost();
    DemoHost(const DemoHost&) = delete;
    DemoHost& operator=(const DemoHost&) = delete;

    // Signaling: connects and registers as soon as the socket is open.
    bool Connect(const std::string& url);
    bool registered() const { return registered_.load(); }
    std::string deskId();
    std::string pin();
    bool requestReceived() const { return requested_.load(); }
    bool peerDisconnected() const { return peerDisconnected_.load(); }
    std::string peerDisconnectReason();

    // What PrepareHostSession does: a HostSession in approval mode with the ICE servers of the
    // request, showing the picture; its offer and candidates go to the server.
    bool Prepare(const DesktopImage& desktop, std::string& error);
    // The host's user said yes.
    void Accept();

    bool connected() const;
    bool streaming() const;
    bool viewerHelloReceived() const { return viewerCapabilities() != 0; }
    uint32_t viewerCapabilities() const;
    // What the session sent so far (zero before Prepare).
    struct Totals {
        uint64_t batches = 0, cells = 0, cacheHits = 0, deferred = 0, lost = 0, videoBytes = 0, targetBps = 0;
    };
    Totals totals() const;
    // The picture as played (its sides made even, as a screen's are).
    const PlayerFrame& picture() const { return picture_; }

    void SendDisconnect();
    // Shuts the session down and closes signaling; no callback runs afterwards.
    void Shutdown();

private:
    std::shared_ptr<HostSession> session() const;

    Signals& signals_;
    SignalingClient signaling_;

    std::mutex infoMutex_;
    std::string deskId_, pin_, disconnectReason_;
    std::atomic<bool> registered_{false}, requested_{false}, peerDisconnected_{false};
    std::atomic<bool> ending_{false};  // the session is being ended: closing parts are no failure

    // The session slot: copied under its mutex, used outside it.
    mutable std::mutex sessionMutex_;
    std::shared_ptr<HostSession> session_;
    PlayerFrame picture_;
};

}  // namespace brelin::demo
