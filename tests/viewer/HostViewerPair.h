#pragma once

// The real HostSession, playing frames, and a ViewerSession joined by real peer connections on
// 127.0.0.1 in this process. The viewer's callbacks paint the canvas the tests compare with the
// played frames.

#include <memory>
#include <vector>

#include "ViewerHarness.h"
#include "host/HostSession.h"
#include "host_media/FramePlayer.h"
#include "host_media/InputRecorder.h"

namespace brelin::test {

class HostViewerPair : public ViewerRecorder {
public:
    struct Config {
        FramePlayer::Options player;
        unsigned encoderWorkers = 0;
        double videoLoss = 0;  // fraction of "video" messages dropped before the viewer sees them
        uint32_t lossSeed = 1;
    };

    HostViewerPair(std::vector<PlayerFrame> frames, Config config)
        : ViewerRecorder(Options{true, false}), config_(config) {
        player = std::make_shared<FramePlayer>(std::move(frames), config.player);
        input = std::make_shared<InputRecorder>();
        HostSessionSettings settings;
        settings.frameSource = player;
        settings.inputSink = input;
        settings.encoderWorkers = config.encoderWorkers;
        host = std::make_unique<HostSession>(settings);
    }
    explicit HostViewerPair(std::vector<PlayerFrame> frames) : HostViewerPair(std::move(frames), Config{}) {}
    ~HostViewerPair() override { Stop(); }

    // Both sessions up and the viewer's channels open, the host's Hello applied.
    bool Connect(std::chrono::milliseconds bound = 30s) {
        if (!InitializeViewer()) return false;
        if (config_.videoLoss > 0) DropVideoMessages(config_.videoLoss, config_.lossSeed);
        host->setApprovalMode(false);
        host->setIceServers(LoopbackIceServers());
        if (!host->Initialize(
                [this](const std::string& type, const std::string& sdp) { viewer->SetRemoteDescription(sdp, type); },
                [this](const std::string& c, const std::string& mid) { viewer->AddRemoteCandidate(c, mid); }, {}))
            return false;
        const uint32_t w = player->DesktopWidth();
        return WaitForOutput([&](const ViewerOutput&) { return viewer->desktopWidth() == w && host->isStreaming(); },
                             bound);
    }

    // The canvas shows the frame, pixel for pixel.
    bool WaitForCanvas(const PlayerFrame& frame, std::chrono::milliseconds bound = 60s) {
        return WaitForOutput([&](const ViewerOutput& o) { return o.canvas.Differences(*frame.pixels) == 0; }, bound);
    }
    size_t Differences(const PlayerFrame& frame) {
        return Output([&](ViewerOutput& o) { return o.canvas.Differences(*frame.pixels); });
    }

    void Stop() {
        if (host) host->shutdown();
        viewer->Shutdown();
    }

    std::shared_ptr<FramePlayer> player;
    std::shared_ptr<InputRecorder> input;
    std::unique_ptr<HostSession> host;

protected:
    void OnLocalDescription(const std::string& type, const std::string& sdp) override {
        host->applyRemoteDescription(sdp, type);
    }
    void OnLocalCandidate(const std::string& candidate, const std::string& mid) override {
        host->addRemoteCandidate(candidate, mid);
    }

private:
    Config config_;
};

}  // namespace brelin::test
