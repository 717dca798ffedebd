// The peer connection set-up of both roles over a real connection on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "Recorder.h"
#include "StdoutCapture.h"
#include "diagnostics/SessionStats.h"
#include "transport/PeerSetup.h"

namespace brelin {
namespace {

using orlith::test::Recorder;

TEST(PeerSetupTest, HostAndViewerConnectWithTheThreeChannels) {
    setenv("BRELIN_VIDEO_TTL_MS", "300", 1);
    unsetenv("BRELIN_ICE_SERVER");
    unsetenv("BRELIN_FORCE_RELAY");
    orlith::test::StdoutCapture log;
    // Only loopback servers: the defaults are public hosts.
    const std::vector<IceServerDescription> servers = {{false, "127.0.0.1", 3478, "", ""}};
    PeerSetup host("HostSession"), viewer("ViewerSession");
    Recorder hostEvents, viewerEvents;
    std::mutex channelsMutex;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> viewerChannels;

    auto viewerPc = viewer.Create(servers, {[&](const std::string& type, const std::string& sdp) {
                                                viewerEvents.Add("description " + type);
                                                host.ApplyRemoteDescription(sdp, "answer");
                                            },
                                            [&](const std::string& candidate, const std::string& mid) {
                                                host.AddRemoteCandidate(candidate, mid);
                                            },
                                            [&](const std::string& state) { viewerEvents.Add("state " + state); }});
    viewerPc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> channel) {
        std::lock_guard<std::mutex> l(channelsMutex);
        viewerChannels[channel->label()] = channel;
        viewerEvents.Add("channel " + channel->label());
    });
    host.Create(servers, {[&](const std::string& type, const std::string& sdp) {
                              hostEvents.Add("description " + type);
                              viewer.ApplyRemoteDescription(sdp, type);
                          },
                          [&](const std::string& candidate, const std::string& mid) {
                              viewer.AddRemoteCandidate(candidate, mid);
                          },
                          [&](const std::string& state) { hostEvents.Add("state " + state); }});
    std::vector<std::shared_ptr<rtc::DataChannel>> hostChannels;
    for (const char* label : kChannelLabels) hostChannels.push_back(host.CreateChannel(label));
    host.CreateOffer();

    ASSERT_TRUE(hostEvents.WaitFor("state Connected"));
    ASSERT_TRUE(viewerEvents.WaitFor("state Connected"));
    EXPECT_TRUE(host.connected());
    EXPECT_TRUE(viewer.connected());
    ASSERT_TRUE(viewerEvents.WaitFor("channel pointer"));
    ASSERT_TRUE(viewerEvents.WaitFor("channel video"));
    ASSERT_TRUE(viewerEvents.WaitFor("channel input"));

    // The first description of each side went out, once.
    int hostDescriptions = 0, viewerDescriptions = 0;
    for (const auto& e : hostEvents.events()) hostDescriptions += e == "description offer";
    for (const auto& e : viewerEvents.events()) viewerDescriptions += e == "description answer";
    EXPECT_EQ(hostDescriptions, 1);
    EXPECT_EQ(viewerDescriptions, 1);

    // A message on each channel arrives with the kind of delivery the channel was made for.
    Recorder received;
    {
        std::lock_guard<std::mutex> l(channelsMutex);
        for (auto& [label, channel] : viewerChannels) {
            channel->onMessage([&received, name = label](rtc::message_variant m) {
                if (std::holds_alternative<rtc::binary>(m)) received.Add("got " + name);
            });
        }
    }
    for (auto& channel : hostChannels) {
        Recorder opened;
        if (!channel->isOpen()) {
            channel->onOpen([&opened] { opened.Add("open"); });
            if (!channel->isOpen()) {
                ASSERT_TRUE(opened.WaitFor("open")) << channel->label();
            }
        }
        channel->send(rtc::binary{std::byte{1}, std::byte{2}});
    }
    ASSERT_TRUE(received.WaitFor("got video"));
    ASSERT_TRUE(received.WaitFor("got input"));
    ASSERT_TRUE(received.WaitFor("got pointer"));

    std::string text = log.Text();
    for (const char* line :
         {"[INFO ] [RtcInit] SCTP send buffer set to 128 KB.", "[INFO ] [HostSession] ICE servers: 1 (0 TURN).",
          "[INFO ] [HostSession] Local description generated (offer)",
          "[INFO ] [ViewerSession] Local description generated (answer)",
          "[INFO ] [HostSession] ICE gathering state: InProgress",
          "[INFO ] [HostSession] PeerConnection state changed: Connecting",
          "[INFO ] [ViewerSession] PeerConnection state changed: Connected",
          "[INFO ] [HostSession] Selected ICE pair: LOCAL=candidate:",
          "[INFO ] [HostSession] [ICE] path local=host remote=host relayed=no",
          "[DEBUG] [ViewerSession] Local ICE candidate: candidate:"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_NE(SessionStats::Get().SampleOnce(1.0, 0).find("host"), std::string::npos);

    // Bad input from signaling is logged and swallowed; the session goes on.
    host.ApplyRemoteDescription("not sdp", "answer");
    host.AddRemoteCandidate("not a candidate", "0");
    text = log.Text();
    EXPECT_NE(text.find("[WARN ] [HostSession] SetRemoteDescription exception: "), std::string::npos);
    EXPECT_NE(text.find("[DEBUG] [HostSession] AddRemoteCandidate exception: "), std::string::npos);
    EXPECT_TRUE(host.connected());

    for (auto& channel : hostChannels) channel->close();
    host.Close();
    viewer.Close();
    EXPECT_FALSE(host.connected());
    EXPECT_EQ(host.peerConnection(), nullptr);
    // Without a connection, signaling input is ignored.
    host.AddRemoteCandidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0");
}

TEST(PeerSetupTest, ChannelSettings) {
    setenv("BRELIN_VIDEO_TTL_MS", "5001", 1);
    auto video = ChannelInit("video");
    EXPECT_TRUE(video.reliability.unordered);
    EXPECT_EQ(video.reliability.maxPacketLifeTime, std::chrono::milliseconds(150));
    EXPECT_FALSE(video.reliability.maxRetransmits);
    setenv("BRELIN_VIDEO_TTL_MS", "20", 1);
    EXPECT_EQ(ChannelInit("video").reliability.maxPacketLifeTime, std::chrono::milliseconds(20));
    auto input = ChannelInit("input");
    EXPECT_FALSE(input.reliability.unordered);
    EXPECT_FALSE(input.reliability.maxPacketLifeTime);
    EXPECT_FALSE(input.reliability.maxRetransmits);
    auto pointer = ChannelInit("pointer");
    EXPECT_TRUE(pointer.reliability.unordered);
    EXPECT_EQ(pointer.reliability.maxRetransmits, 0u);
    EXPECT_FALSE(pointer.reliability.maxPacketLifeTime);
}

TEST(PeerSetupTest, ConfigurationFromTheList) {
    setenv("BRELIN_ICE_SERVER", "turn:user:pass@127.0.0.1:3479?transport=udp", 1);
    setenv("BRELIN_FORCE_RELAY", "1", 1);
    std::vector<IceServerDescription> list = {{true, "127.0.0.1", 3478, "u", "p"},
                                              {true, "127.0.0.2", 3478, "u", "p"},
                                              {true, "127.0.0.3", 3478, "u", "p"},
                                              {false, "127.0.0.1", 3480, "", ""}};
    rtc::Configuration config = BuildConfiguration(list, "HostSession");
    ASSERT_EQ(config.iceServers.size(), 4u);
    EXPECT_EQ(config.iceServers[0].type, rtc::IceServer::Type::Turn);
    EXPECT_EQ(config.iceServers[0].username, "u");
    EXPECT_EQ(config.iceServers[0].relayType, rtc::IceServer::RelayType::TurnUdp);
    EXPECT_EQ(config.iceServers[1].hostname, "127.0.0.2");
    EXPECT_EQ(config.iceServers[2].type, rtc::IceServer::Type::Stun);
    EXPECT_EQ(config.iceServers[2].port, 3480);
    EXPECT_EQ(config.iceServers[3].username, "user");  // from BRELIN_ICE_SERVER
    EXPECT_EQ(config.iceServers[3].port, 3479);
    EXPECT_EQ(config.iceTransportPolicy, rtc::TransportPolicy::Relay);

    unsetenv("BRELIN_ICE_SERVER");
    setenv("BRELIN_FORCE_RELAY", "true", 1);
    rtc::Configuration defaults = BuildConfiguration({}, "ViewerSession");
    ASSERT_EQ(defaults.iceServers.size(), 2u);
    EXPECT_EQ(defaults.iceServers[0].port, 19302);
    EXPECT_EQ(defaults.iceServers[1].port, 3478);
    EXPECT_EQ(defaults.iceTransportPolicy, rtc::TransportPolicy::All);
}

}  // namespace
}  // namespace brelin
