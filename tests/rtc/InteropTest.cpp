// This layer against real third-party WebRTC stacks started by the test: node-datachannel
// (libdatachannel), aiortc and headless Chromium. Each runs in the test's loopback-only network
// namespace. For every peer: our offer with its answer and its offer with our answer, the three
// channel kinds, messages both ways and a clean close from either side.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "RtcTestUtil.h"
#include "ScriptPeer.h"

namespace orlith::test {
namespace {

using Json = ScriptPeer::Json;

enum class Peer { NodeDataChannel, Aiortc, Chromium };

std::string InteropDir() {
    return SourceDir() + "/tests/rtc/interop";
}

std::string Hex(const rtc::binary& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += digits[std::to_integer<int>(x) >> 4];
        s += digits[std::to_integer<int>(x) & 15];
    }
    return s;
}

struct PeerSetup {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    bool trickle = true;  // false: it wants complete descriptions with every candidate
};

PeerSetup SetupFor(Peer peer, const TempDir& dir) {
    switch (peer) {
        case Peer::NodeDataChannel:
            return {{"node", InteropDir() + "/ndc_peer.mjs", "{port}"},
                    {"NDC_PREFIX=" + std::string(RTC_TEST_BUILD_DIR) + "/node"},
                    true};
        case Peer::Aiortc:
            return {{"/usr/bin/python3", InteropDir() + "/aiortc_peer.py", "{port}"}, {}, false};
        case Peer::Chromium:
            return {{"/usr/bin/python3", InteropDir() + "/chromium_peer.py", "{port}", dir.file("profile"),
                     dir.file("chromium.log")},
                    {},
                    true};
    }
    return {};
}

std::string Name(Peer p) {
    switch (p) {
        case Peer::NodeDataChannel:
            return "NodeDataChannel";
        case Peer::Aiortc:
            return "Aiortc";
        case Peer::Chromium:
            return "Chromium";
    }
    return "";
}

const std::vector<std::string> kLabels = {"video", "input", "pointer"};

class Interop : public ::testing::TestWithParam<std::tuple<Peer, bool>> {};

// Our end: records what arrives per channel and answers the peer's greetings.
struct OurEnd {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    std::map<std::string, std::vector<std::string>> inbox;  // "t:" text or "b:" hex
    Event opened, closed, message;

    void wire(const std::shared_ptr<rtc::DataChannel>& dc) {
        std::string label = dc->label();
        {
            std::lock_guard<std::mutex> lock(mutex);
            channels[label] = dc;
        }
        std::weak_ptr<rtc::DataChannel> weak = dc;
        dc->onOpen([this, weak, label] {
            if (auto d = weak.lock()) {
                d->send("ping-" + label);
                d->send(rtc::binary{std::byte{0xaa}, std::byte{1}, std::byte{2}, std::byte{3}});
            }
            opened.Set();
        });
        dc->onMessage([this, label](rtc::message_variant m) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (auto* s = std::get_if<std::string>(&m))
                    inbox[label].push_back("t:" + *s);
                else
                    inbox[label].push_back("b:" + Hex(std::get<rtc::binary>(m)));
            }
            message.Set();
        });
        dc->onClosed([this] { closed.Set(); });
    }
    bool has(const std::string& label, const std::string& item) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& i : inbox[label])
            if (i == item) return true;
        return false;
    }
};

TEST_P(Interop, ChannelsMessagesAndClose) {
    auto [peerKind, weOffer] = GetParam();
    TempDir dir;
    if (peerKind == Peer::NodeDataChannel) {
        ASSERT_TRUE(std::filesystem::exists(std::string(RTC_TEST_BUILD_DIR) +
                                            "/node/node_modules/node-datachannel/package.json"))
            << "node-datachannel is not installed in the build folder (the rtc_install_node_datachannel step)";
    }
    PeerSetup setup = SetupFor(peerKind, dir);
    ScriptPeer peer(setup.argv, setup.env, dir.file("peer.log"));
    ASSERT_EQ(peer.error(), "") << peer.log();
    ASSERT_TRUE(peer.waitForType("ready", 60s)) << peer.log();

    OurEnd ours;
    ours.pc = std::make_shared<rtc::PeerConnection>();
    auto* pc = ours.pc.get();
    std::atomic<bool> described{false};
    auto sendDescription = [&peer](const rtc::Description& d) {
        peer.send(Json{{"type", "description"}, {"sdp", d.generateSdp()}, {"sdpType", d.typeString()}});
    };
    pc->onLocalDescription([&, trickle = setup.trickle](rtc::Description d) {
        if (trickle) sendDescription(d);
    });
    pc->onLocalCandidate([&, trickle = setup.trickle](rtc::Candidate c) {
        if (trickle) peer.send(Json{{"type", "candidate"}, {"candidate", c.candidate()}, {"mid", c.mid()}});
    });
    pc->onGatheringStateChange([&, trickle = setup.trickle](rtc::PeerConnection::GatheringState s) {
        if (!trickle && s == rtc::PeerConnection::GatheringState::Complete && !described.exchange(true)) {
            if (auto d = pc->localDescription()) sendDescription(*d);
        }
    });
    pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) { ours.wire(dc); });
    peer.onMessage([&](const Json& m) {
        std::string type = m.value("type", "");
        try {
            if (type == "description") {
                pc->setRemoteDescription(rtc::Description(m.value("sdp", ""), m.value("sdpType", "")));
            } else if (type == "candidate") {
                pc->addRemoteCandidate(rtc::Candidate(m.value("candidate", ""), m.value("mid", "")));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << type << " from the peer rejected: " << e.what();
        }
    });

    if (weOffer) {
        rtc::DataChannelInit video, pointer;
        video.reliability.unordered = true;
        video.reliability.maxPacketLifeTime = 150ms;
        pointer.reliability.unordered = true;
        pointer.reliability.maxRetransmits = 0;
        ours.wire(pc->createDataChannel("video", video));
        ours.wire(pc->createDataChannel("input"));
        ours.wire(pc->createDataChannel("pointer", pointer));
        pc->setLocalDescription();
    } else {
        peer.send(Json{{"type", "offer_channels"}});
    }

    ASSERT_TRUE(ours.opened.Wait(30s, 3)) << "our channels did not all open\n" << peer.log();
    for (const auto& label : kLabels) {
        SCOPED_TRACE(label);
        std::string hello = "t:hello " + label;
        std::string helloBin = "b:010203" + std::string(label.size() < 16 ? "0" : "") +
                               std::string(1, "0123456789abcdef"[label.size() % 16]);
        auto wait = [&](const std::string& item) {
            for (int i = 0; i < 200 && !ours.has(label, item); ++i) ours.message.Wait(100ms, ours.message.count() + 1);
            return ours.has(label, item);
        };
        EXPECT_TRUE(wait(hello));
        EXPECT_TRUE(wait(helloBin));
        EXPECT_TRUE(wait("t:pong-" + label));
        EXPECT_TRUE(wait("b:bb010203"));
        EXPECT_TRUE(peer.waitFor(
            [&](const Json& m) {
                return m.value("type", "") == "message" && m.value("label", "") == label &&
                       m.value("text", "") == "ping-" + label;
            },
            20s));
        EXPECT_TRUE(peer.waitFor(
            [&](const Json& m) {
                return m.value("type", "") == "message" && m.value("label", "") == label &&
                       m.value("binaryHex", "") == "aa010203";
            },
            20s));
    }

    // The channel kinds as the other end sees them, and as we see theirs.
    auto openReport = [&](const std::string& label) {
        for (auto& m : peer.received())
            if (m.value("type", "") == "open" && m.value("label", "") == label) return m;
        return Json();
    };
    for (const auto& label : kLabels) {
        SCOPED_TRACE(label);
        Json r = openReport(label);
        ASSERT_FALSE(r.is_null());
        if (r.contains("ordered") && r["ordered"].is_boolean()) {
            EXPECT_EQ(r["ordered"].get<bool>(), label == "input");
        }
        if (label == "video" && r["maxPacketLifeTime"].is_number()) {
            EXPECT_EQ(r["maxPacketLifeTime"].get<int>(), 150);
        }
        if (label == "pointer" && r["maxRetransmits"].is_number()) {
            EXPECT_EQ(r["maxRetransmits"].get<int>(), 0);
        }
        if (label == "input") {
            EXPECT_FALSE(r["maxPacketLifeTime"].is_number() && r["maxPacketLifeTime"].get<int>() > 0);
        }
        std::shared_ptr<rtc::DataChannel> dc;
        {
            std::lock_guard<std::mutex> lock(ours.mutex);
            dc = ours.channels[label];
        }
        ASSERT_TRUE(dc);
        auto rel = dc->reliability();
        EXPECT_EQ(rel.unordered, label != "input");
        if (label == "video") {
            EXPECT_EQ(rel.maxPacketLifeTime, 150ms);
        }
        if (label == "pointer") {
            EXPECT_EQ(rel.maxRetransmits, 0u);
        }
        if (label == "input") {
            EXPECT_FALSE(rel.maxPacketLifeTime || rel.maxRetransmits);
        }
    }

    rtc::Candidate local("candidate:0 1 UDP 1 0.0.0.0 1 typ host"), remote = local;
    EXPECT_TRUE(pc->getSelectedCandidatePair(&local, &remote));

    if (weOffer) {
        // We close; the peer sees every channel close.
        pc->close();
        for (const auto& label : kLabels) {
            EXPECT_TRUE(peer.waitFor(
                [&](const Json& m) { return m.value("type", "") == "closed" && m.value("label", "") == label; }, 20s))
                << label << "\n"
                << peer.log();
        }
    } else {
        // The peer closes; our channels close.
        peer.send(Json{{"type", "close"}});
        EXPECT_TRUE(ours.closed.Wait(20s, 3)) << peer.log();
        pc->close();
    }
    peer.onMessage(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop,
                         ::testing::Combine(::testing::Values(Peer::NodeDataChannel, Peer::Aiortc, Peer::Chromium),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return Name(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_OurOffer" : "_TheirOffer");
                         });

}  // namespace
}  // namespace orlith::test

namespace orlith::test {
namespace {

// Relay-only ICE through a coturn server started here: the relay-only end's selected local
// candidate is a relay candidate, and messages still flow.
TEST(InteropTurn, RelayOnlyThroughCoturn) {
    TempDir dir;
    ChildProcess turn;
    int logFd = open(dir.file("turnserver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_TRUE(turn.Start({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                            "--listening-port=3478", "--min-port=49152", "--max-port=49300", "--lt-cred-mech",
                            "--user=orlith:secret", "--realm=orlith.test", "--fingerprint", "--no-tls", "--no-dtls",
                            "--no-cli", "--allow-loopback-peers", "--no-multicast-peers", "--log-file=stdout"},
                           {}, logFd, logFd))
        << "turnserver (coturn) not found";
    close(logFd);

    rtc::Configuration relayOnly;
    relayOnly.iceServers.emplace_back("turn:orlith:secret@127.0.0.1:3478?transport=udp");
    relayOnly.iceTransportPolicy = rtc::TransportPolicy::Relay;
    rtc::Configuration plain;
    plain.iceServers.emplace_back("127.0.0.1", 3478, "orlith", "secret");

    auto offerer = std::make_shared<rtc::PeerConnection>(relayOnly);
    auto answerer = std::make_shared<rtc::PeerConnection>(plain);
    std::vector<std::string> offererCandidateTypes;
    std::mutex m;
    offerer->onLocalDescription([&](rtc::Description d) { answerer->setRemoteDescription(d); });
    answerer->onLocalDescription([&](rtc::Description d) { offerer->setRemoteDescription(d); });
    offerer->onLocalCandidate([&](rtc::Candidate c) {
        {
            std::lock_guard<std::mutex> lock(m);
            offererCandidateTypes.push_back(c.typeString());
        }
        answerer->addRemoteCandidate(c);
    });
    answerer->onLocalCandidate([&](rtc::Candidate c) { offerer->addRemoteCandidate(c); });
    auto input = offerer->createDataChannel("input");
    Event opened, got;
    input->onOpen([&] { opened.Set(); });
    std::shared_ptr<rtc::DataChannel> received;
    answerer->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
        received = dc;
        dc->onMessage([&](rtc::message_variant msg) {
            if (std::get<std::string>(msg) == "through the relay") got.Set();
        });
    });
    offerer->setLocalDescription();
    ASSERT_TRUE(opened.Wait(30s)) << ReadFile(dir.file("turnserver.log"));
    ASSERT_TRUE(input->send(std::string("through the relay")));
    EXPECT_TRUE(got.Wait(10s));

    rtc::Candidate local("candidate:0 1 UDP 1 0.0.0.0 1 typ host"), remote = local;
    ASSERT_TRUE(offerer->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.typeString(), "relay") << local.candidate();
    {
        std::lock_guard<std::mutex> lock(m);
        for (auto& t : offererCandidateTypes) EXPECT_EQ(t, "relay") << "relay-only end signalled a " << t;
    }
    offerer->close();
    answerer->close();
    received.reset();
}

}  // namespace
}  // namespace orlith::test

namespace orlith::test {
namespace {

// Faults from a real peer (aiortc) after the handshake: a DCEP open with a channel type RFC 8832
// does not define, garbage SCTP packets inside DTLS, and garbage datagrams on the ICE pair.
TEST(InteropBadInput, ConnectionSurvivesFaultsFromThePeer) {
    RtcLogCapture log;
    TempDir dir;
    PeerSetup setup = SetupFor(Peer::Aiortc, dir);
    ScriptPeer peer(setup.argv, setup.env, dir.file("peer.log"));
    ASSERT_EQ(peer.error(), "") << peer.log();
    ASSERT_TRUE(peer.waitForType("ready", 60s)) << peer.log();

    OurEnd ours;
    ours.pc = std::make_shared<rtc::PeerConnection>();
    auto* pc = ours.pc.get();
    std::atomic<int> offered{0};
    pc->onGatheringStateChange([&](rtc::PeerConnection::GatheringState s) {
        if (s != rtc::PeerConnection::GatheringState::Complete) return;
        if (auto d = pc->localDescription())
            peer.send(Json{{"type", "description"}, {"sdp", d->generateSdp()}, {"sdpType", d->typeString()}});
    });
    pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel>) { ++offered; });
    peer.onMessage([&](const Json& m) {
        if (m.value("type", "") == "description")
            pc->setRemoteDescription(rtc::Description(m.value("sdp", ""), m.value("sdpType", "")));
    });
    ours.wire(pc->createDataChannel("input"));
    pc->setLocalDescription();
    ASSERT_TRUE(ours.opened.Wait(30s)) << peer.log();
    ASSERT_TRUE(peer.waitFor([](const Json& m) { return m.value("type", "") == "open"; }, 20s));

    // DATA_CHANNEL_OPEN, channel type 0x07, label "bogus", on stream 8 (aiortc is the DTLS server: even ids).
    peer.send(Json{{"type", "raw_dcep"},
                   {"stream", 8},
                   {"hex",
                    "0307000000000000000500006"
                    "26f677573"}});
    peer.send(Json{{"type", "garbage_sctp"}, {"count", 30}});
    peer.send(Json{{"type", "garbage_udp"}, {"count", 30}});
    ASSERT_TRUE(peer.waitForCount("injected", 2, 20s)) << peer.log();
    EXPECT_TRUE(log.waitFor("DCEP open for unknown channel type 0x7", 10s)) << log.all();
    EXPECT_EQ(offered.load(), 0);

    // The connection and the existing channel still work.
    std::shared_ptr<rtc::DataChannel> input;
    {
        std::lock_guard<std::mutex> lock(ours.mutex);
        input = ours.channels["input"];
    }
    ASSERT_TRUE(input->send(std::string("ping-after")));
    for (int i = 0; i < 200 && !ours.has("input", "t:pong-after"); ++i)
        ours.message.Wait(100ms, ours.message.count() + 1);
    EXPECT_TRUE(ours.has("input", "t:pong-after")) << peer.log();
    EXPECT_EQ(pc->state(), rtc::PeerConnection::State::Connected);
    pc->close();
    peer.onMessage(nullptr);
}

}  // namespace
}  // namespace orlith::test

namespace orlith::test {
namespace {

// The application may drop its connection inside a channel's close callback, while the peer
// ends its channels: with one stream-reset request for all three streams (as aiortc and other
// stacks that batch resets send it), or with an SCTP ABORT and no DTLS close. The rest of that
// notification must not reach the connection that is gone (run it in the sanitizer build).
enum class PeerEnds { ResetsAllStreamsAtOnce, AbortsTheAssociation };
class DropInsideOnClosed : public ::testing::TestWithParam<PeerEnds> {};

TEST_P(DropInsideOnClosed, WhileThePeerEndsItsChannels) {
    TempDir dir;
    PeerSetup setup = SetupFor(Peer::Aiortc, dir);
    ScriptPeer peer(setup.argv, setup.env, dir.file("peer.log"));
    ASSERT_EQ(peer.error(), "") << peer.log();
    ASSERT_TRUE(peer.waitForType("ready", 60s)) << peer.log();

    auto pc = std::make_shared<rtc::PeerConnection>();
    std::weak_ptr<rtc::PeerConnection> weak = pc;
    std::mutex mutex;
    std::shared_ptr<rtc::PeerConnection> owner = pc;  // the application's one reference
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    Event opened, dropped;
    std::atomic<bool> described{false};
    pc->onGatheringStateChange([&, weak](rtc::PeerConnection::GatheringState s) {
        auto p = weak.lock();
        if (!p || s != rtc::PeerConnection::GatheringState::Complete || described.exchange(true)) return;
        if (auto d = p->localDescription())
            peer.send(Json{{"type", "description"}, {"sdp", d->generateSdp()}, {"sdpType", d->typeString()}});
    });
    pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
        dc->onClosed([&] {
            std::shared_ptr<rtc::PeerConnection> last;
            {
                std::lock_guard<std::mutex> lock(mutex);
                last.swap(owner);
            }
            if (!last) return;
            last.reset();  // the connection goes here, inside its own callback
            dropped.Set();
        });
        std::lock_guard<std::mutex> lock(mutex);
        channels.push_back(dc);
        opened.Set();
    });
    peer.onMessage([weak](const Json& m) {
        auto p = weak.lock();
        if (p && m.value("type", "") == "description")
            p->setRemoteDescription(rtc::Description(m.value("sdp", ""), m.value("sdpType", "")));
    });
    pc.reset();
    peer.send(Json{{"type", "offer_channels"}});
    ASSERT_TRUE(opened.Wait(30s, 3)) << peer.log();
    ASSERT_TRUE(peer.waitFor([](const Json& m) { return m.value("type", "") == "open"; }, 20s)) << peer.log();

    const bool reset = GetParam() == PeerEnds::ResetsAllStreamsAtOnce;
    peer.send(Json{{"type", reset ? "close_channels" : "sctp_abort"}});
    EXPECT_TRUE(dropped.Wait(20s)) << peer.log();
    EXPECT_TRUE(weak.expired());
    peer.onMessage(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    channels.clear();
}

INSTANTIATE_TEST_SUITE_P(Aiortc, DropInsideOnClosed,
                         ::testing::Values(PeerEnds::ResetsAllStreamsAtOnce, PeerEnds::AbortsTheAssociation),
                         [](const auto& info) {
                             return info.param == PeerEnds::ResetsAllStreamsAtOnce ? "ResetsAllStreamsAtOnce"
                                                                                   : "AbortsTheAssociation";
                         });

}  // namespace
}  // namespace orlith::test
