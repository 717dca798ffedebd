#pragma once

// One host session and one test receiver joined by real peer connections on 127.0.0.1 in this
// process, the host playing frames and recording input.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TestReceiver.h"
#include "host/HostSession.h"
#include "host_media/FramePlayer.h"
#include "host_media/InputRecorder.h"
#include "support/TestSupport.h"

namespace brelin::test {

using namespace std::chrono_literals;

class SessionHarness {
public:
    struct Config {
        bool approval = false;
        unsigned encoderWorkers = 0;
        BandwidthEstimatorConfig bandwidth;
        FramePlayer::Options player;
        TestReceiver::Options receiver;
    };

    SessionHarness(std::vector<PlayerFrame> frames, Config config) : config_(config) {
        player = std::make_shared<FramePlayer>(std::move(frames), config.player);
        input = std::make_shared<InputRecorder>();
        HostSessionSettings settings;
        settings.frameSource = player;
        settings.inputSink = input;
        settings.encoderWorkers = config.encoderWorkers;
        settings.bandwidth = config.bandwidth;
        Build(settings);
    }
    explicit SessionHarness(std::vector<PlayerFrame> frames) : SessionHarness(std::move(frames), Config{}) {}
    // Any frame source and input sink (the X display's, for instance).
    SessionHarness(HostSessionSettings settings, Config config) : config_(config) { Build(settings); }

    ~SessionHarness() { Stop(); }

    void Build(const HostSessionSettings& settings) {
        viewer = std::make_unique<TestReceiver>(config_.receiver);
        host = std::make_unique<HostSession>(settings);
        HostSession* h = host.get();
        viewer->sendAnswer = [h](const std::string& sdp) { h->applyRemoteDescription(sdp, "answer"); };
        viewer->sendCandidate = [h](const std::string& c, const std::string& mid) { h->addRemoteCandidate(c, mid); };
    }

    // Initialize: the offer goes straight to the receiver. Only a 127.0.0.1 ICE server is given.
    bool Initialize() {
        host->setApprovalMode(config_.approval);
        host->setIceServers({{false, "127.0.0.1", 3478, "", ""}});
        TestReceiver* v = viewer.get();
        return host->Initialize([v](const std::string&, const std::string& sdp) { v->OnOffer(sdp); },
                                [v](const std::string& c, const std::string& mid) { v->OnCandidate(c, mid); },
                                [this](const std::string& state) {
                                    if (state == "Connected") connected.Set();
                                });
    }

    // Initialize, wait for both ends' channels and the host's Hello at the receiver.
    bool Connect(std::chrono::milliseconds bound = 30s) {
        if (!Initialize()) return false;
        return viewer->WaitFor([&] { return viewer->channelsOpen() && !viewer->hellosLocked().empty(); }, bound);
    }

    bool WaitForCanvas(const PlayerFrame& frame, std::chrono::milliseconds bound = 60s) {
        return viewer->WaitFor([&] { return viewer->DifferingPixelsLocked(frame) == 0; }, bound);
    }

    void Stop() {
        if (host) host->shutdown();
        if (viewer) viewer->Shutdown();
    }

    Config config_;
    std::shared_ptr<FramePlayer> player;
    std::shared_ptr<InputRecorder> input;
    std::unique_ptr<TestReceiver> viewer;
    std::unique_ptr<HostSession> host;
    orlith::test::Event connected;
};

}  // namespace brelin::test
