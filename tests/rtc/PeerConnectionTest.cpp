// Two peer connections of this layer on loopback, inside a network namespace of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "RtcTestUtil.h"

namespace orlith::test {
namespace {

using State = rtc::PeerConnection::State;

rtc::DataChannelInit VideoInit() {
    rtc::DataChannelInit init;
    init.reliability.unordered = true;
    init.reliability.maxPacketLifeTime = 150ms;
    return init;
}

rtc::DataChannelInit PointerInit() {
    rtc::DataChannelInit init;
    init.reliability.unordered = true;
    init.reliability.maxRetransmits = 0;
    return init;
}

struct Inbox {
    std::mutex mutex;
    std::vector<rtc::message_variant> messages;
    Event arrived;
    void attach(const std::shared_ptr<rtc::DataChannel>& dc) {
        dc->onMessage([this](rtc::message_variant m) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                messages.push_back(std::move(m));
            }
            arrived.Set();
        });
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

TEST(PeerConnection, ThreeChannelKindsCarryMessagesBothWays) {
    PeerPair pair;
    auto video = pair.offerer->createDataChannel("video", VideoInit());
    auto input = pair.offerer->createDataChannel("input");
    auto pointer = pair.offerer->createDataChannel("pointer", PointerInit());
    Event opened;
    for (auto& dc : {video, input, pointer}) dc->onOpen([&] { opened.Set(); });
    pair.offerer->setLocalDescription();

    ASSERT_TRUE(pair.offererConnected.Wait(10s));
    ASSERT_TRUE(pair.answererConnected.Wait(10s));
    ASSERT_TRUE(opened.Wait(10s, 3));
    ASSERT_TRUE(pair.channelArrived.Wait(10s, 3));

    auto rVideo = pair.receivedChannel("video");
    auto rInput = pair.receivedChannel("input");
    auto rPointer = pair.receivedChannel("pointer");
    ASSERT_TRUE(rVideo && rInput && rPointer);
    EXPECT_TRUE(rVideo->reliability().unordered);
    EXPECT_EQ(rVideo->reliability().maxPacketLifeTime, 150ms);
    EXPECT_FALSE(rInput->reliability().unordered);
    EXPECT_FALSE(rInput->reliability().maxRetransmits || rInput->reliability().maxPacketLifeTime);
    EXPECT_EQ(rPointer->reliability().maxRetransmits, 0u);
    // The DTLS client (the answerer here) takes even stream ids, so the offerer's are odd.
    EXPECT_EQ(*input->id() % 2, 1);

    Inbox videoIn, inputIn, pointerIn, backIn;
    videoIn.attach(rVideo);
    inputIn.attach(rInput);
    pointerIn.attach(rPointer);
    backIn.attach(input);

    // The lifetime-limited and unretransmitted messages go first: queued behind the bulk below
    // on a slow machine they could rightly be given up.
    ASSERT_TRUE(video->send(rtc::binary(1096, std::byte{7})));
    ASSERT_TRUE(pointer->send(std::string("pointer text")));
    ASSERT_TRUE(videoIn.arrived.Wait(10s));
    ASSERT_TRUE(pointerIn.arrived.Wait(10s));
    constexpr int kCount = 500;
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(input->send(Bytes("in" + std::to_string(i))));
    ASSERT_TRUE(rInput->send(std::string("reply")));
    ASSERT_TRUE(rInput->send(rtc::binary{}));

    ASSERT_TRUE(inputIn.arrived.Wait(10s, kCount));
    ASSERT_TRUE(backIn.arrived.Wait(10s, 2));
    {
        std::lock_guard<std::mutex> lock(inputIn.mutex);
        for (int i = 0; i < kCount; ++i) {
            ASSERT_EQ(std::get<rtc::binary>(inputIn.messages[i]), Bytes("in" + std::to_string(i))) << i;
        }
    }
    EXPECT_EQ(std::get<rtc::binary>(videoIn.messages[0]).size(), 1096u);
    EXPECT_EQ(std::get<std::string>(pointerIn.messages[0]), "pointer text");
    EXPECT_EQ(std::get<std::string>(backIn.messages[0]), "reply");
    EXPECT_TRUE(std::get<rtc::binary>(backIn.messages[1]).empty());

    rtc::Candidate local(
        ""
        "candidate:1 1 UDP 1 127.0.0.1 1 typ host"),
        remote = local;
    ASSERT_TRUE(pair.offerer->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.typeString(), "host");
    EXPECT_EQ(local.address(), "127.0.0.1");
    EXPECT_EQ(remote.address(), "127.0.0.1");
    ASSERT_TRUE(pair.offerer->localDescription());
    EXPECT_EQ(pair.offerer->gatheringState(), rtc::PeerConnection::GatheringState::Complete);
}

// Either side closing its peer connection closes every channel on the other side.
class CloseFromEitherSide : public ::testing::TestWithParam<bool> {};

TEST_P(CloseFromEitherSide, PeerSeesChannelsClose) {
    bool offererCloses = GetParam();
    PeerPair pair;
    auto input = pair.offerer->createDataChannel("input");
    auto video = pair.offerer->createDataChannel("video", VideoInit());
    Event offererChannelsClosed, answererChannelsClosed, opened;
    for (auto& dc : {input, video}) {
        dc->onOpen([&] { opened.Set(); });
        dc->onClosed([&] { offererChannelsClosed.Set(); });
    }
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(opened.Wait(10s, 2));
    ASSERT_TRUE(pair.channelArrived.Wait(10s, 2));
    for (auto& dc : pair.received) dc->onClosed([&] { answererChannelsClosed.Set(); });

    Event closedState;
    auto closer = offererCloses ? pair.offerer : pair.answerer;
    closer->onStateChange([&](State s) {
        if (s == State::Closed) closedState.Set();
    });
    closer->close();
    // close() delivers the local closes before it returns.
    EXPECT_EQ(closedState.count(), 1);
    EXPECT_EQ((offererCloses ? offererChannelsClosed : answererChannelsClosed).count(), 2);
    EXPECT_TRUE((offererCloses ? answererChannelsClosed : offererChannelsClosed).Wait(10s, 2));
    EXPECT_EQ(closer->state(), State::Closed);
}

INSTANTIATE_TEST_SUITE_P(Side, CloseFromEitherSide, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offerer" : "Answerer"; });

TEST(PeerConnection, ChannelCloseResetsTheStreamOnBothEnds) {
    PeerPair pair;
    auto input = pair.offerer->createDataChannel("input");
    Event opened, localClosed, remoteClosed;
    input->onOpen([&] { opened.Set(); });
    input->onClosed([&] { localClosed.Set(); });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(opened.Wait(10s));
    ASSERT_TRUE(pair.channelArrived.Wait(10s));
    pair.received[0]->onClosed([&] { remoteClosed.Set(); });
    input->close();
    EXPECT_TRUE(remoteClosed.Wait(10s));
    EXPECT_TRUE(localClosed.Wait(10s));
    EXPECT_TRUE(input->isClosed());
    EXPECT_FALSE(input->send(std::string("after close")));
    // The connection itself stays up and takes new channels.
    auto again = pair.offerer->createDataChannel("again");
    Event againOpen;
    again->onOpen([&] { againOpen.Set(); });
    EXPECT_TRUE(againOpen.Wait(10s));
    EXPECT_EQ(pair.offerer->state(), State::Connected);
}

TEST(PeerConnection, ReliableMessagesQueueWhenTheSendBufferIsFull) {
    PeerPair pair;
    auto input = pair.offerer->createDataChannel("input");
    Event opened;
    input->onOpen([&] { opened.Set(); });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(opened.Wait(10s));
    ASSERT_TRUE(pair.channelArrived.Wait(10s));
    auto rInput = pair.receivedChannel("input");
    std::atomic<int> next{0};
    std::atomic<bool> inOrder{true};
    Event all;
    constexpr int kCount = 120;  // 7.5 MiB: several times the SCTP send buffer
    rInput->onMessage([&](rtc::message_variant m) {
        auto& b = std::get<rtc::binary>(m);
        int expected = next++;
        if (b.size() != 65536 || std::to_integer<int>(b[0]) != expected % 256 ||
            std::to_integer<int>(b[65535]) != expected % 251)
            inOrder = false;
        if (next == kCount) all.Set();
    });
    size_t peakBuffered = 0;
    for (int i = 0; i < kCount; ++i) {
        rtc::binary b(65536, std::byte{0});
        b[0] = static_cast<std::byte>(i % 256);
        b[65535] = static_cast<std::byte>(i % 251);
        ASSERT_TRUE(input->send(std::move(b)));
        peakBuffered = std::max(peakBuffered, input->bufferedAmount());
    }
    EXPECT_GT(peakBuffered, 0u) << "the send buffer never filled, so queueing was not exercised";
    ASSERT_TRUE(all.Wait(30s)) << next.load() << " of " << kCount;
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(input->bufferedAmount(), 0u);
}

// The threshold holds whether it was set before the channel had a stream or after: the
// notification comes while the queue is at or below it, long before it has drained.
TEST(PeerConnection, BufferedAmountLowFiresAtTheThreshold) {
    for (bool beforeOpen : {true, false}) {
        SCOPED_TRACE(beforeOpen ? "threshold set before open" : "threshold set after open");
        constexpr size_t kThreshold = 2 * 1024 * 1024;
        PeerPair pair;
        auto input = pair.offerer->createDataChannel("input");
        Event opened, low;
        std::atomic<size_t> atLow{0};
        input->onOpen([&] { opened.Set(); });
        if (beforeOpen) input->setBufferedAmountLowThreshold(kThreshold);
        input->onBufferedAmountLow([&] {
            atLow = input->bufferedAmount();
            low.Set();
        });
        pair.offerer->setLocalDescription();
        ASSERT_TRUE(opened.Wait(10s));
        if (!beforeOpen) input->setBufferedAmountLowThreshold(kThreshold);
        for (int i = 0; i < 128; ++i) ASSERT_TRUE(input->send(rtc::binary(65536, std::byte{1})));  // 8 MiB
        ASSERT_GT(input->bufferedAmount(), kThreshold);
        ASSERT_TRUE(low.Wait(30s));
        EXPECT_LE(atLow.load(), kThreshold);
        EXPECT_GT(atLow.load(), 0u) << "notified only once the queue was empty";
        EXPECT_EQ(low.count(), 1) << "one notification per crossing";
    }
}

TEST(PeerConnection, OversizedMessageIsRefused) {
    PeerPair pair;
    auto input = pair.offerer->createDataChannel("input");
    Event opened;
    input->onOpen([&] { opened.Set(); });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(opened.Wait(10s));
    EXPECT_EQ(input->maxMessageSize(), 262144u);
    EXPECT_FALSE(input->send(rtc::binary(262145)));
    EXPECT_TRUE(input->send(rtc::binary(262144)));
}

TEST(PeerConnection, WrongFingerprintFailsTheConnection) {
    RtcLogCapture log;
    PeerPair pair;
    pair.mangleOffer = [](std::string sdp) {
        auto at = sdp.find("a=fingerprint:sha-256 ");
        size_t v = at + std::string("a=fingerprint:sha-256 ").size();
        sdp[v] = sdp[v] == 'A' ? 'B' : 'A';
        return sdp;
    };
    auto input = pair.offerer->createDataChannel("input");
    Event opened;
    input->onOpen([&] { opened.Set(); });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(pair.answererFailed.Wait(20s)) << log.all();
    EXPECT_TRUE(log.contains("does not match the remote description"));
    EXPECT_FALSE(pair.answererConnected.Wait(100ms));
    EXPECT_FALSE(pair.offererConnected.Wait(100ms));
    EXPECT_EQ(opened.count(), 0);
}

TEST(PeerConnection, UnusableRemoteDescriptionsAreRejected) {
    rtc::PeerConnection pc;
    const std::string good =
        "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=fingerprint:sha-256 "
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
        "a=setup:actpass\r\na=sctp-port:5000\r\n";
    auto without = [&](const std::string& prefix) {
        std::string out;
        size_t pos = 0;
        while (pos < good.size()) {
            size_t end = good.find("\r\n", pos) + 2;
            std::string line = good.substr(pos, end - pos);
            if (line.rfind(prefix, 0) != 0) out += line;
            pos = end;
        }
        return out;
    };
    for (const char* missing : {"a=fingerprint", "a=ice-ufrag", "a=ice-pwd", "m=application"}) {
        SCOPED_TRACE(missing);
        EXPECT_THROW(pc.setRemoteDescription(rtc::Description(without(missing), "offer")), std::invalid_argument);
    }
    EXPECT_THROW(rtc::Description("garbage", "offer"), std::invalid_argument);
    EXPECT_THROW(rtc::Description("", "offer"), std::invalid_argument);
    // A sha-256 fingerprint with one pair too many is no fingerprint at all.
    std::string longer = good;
    longer.insert(longer.find("\r\na=setup"), ":00");
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(longer, "offer")), std::invalid_argument);
    EXPECT_FALSE(pc.remoteDescription());
    // A usable one is still taken afterwards.
    EXPECT_NO_THROW(pc.setRemoteDescription(rtc::Description(good, "offer")));
    EXPECT_TRUE(pc.remoteDescription());
}

TEST(PeerConnection, CandidatesBeforeTheRemoteDescriptionAreKept) {
    auto offerer = std::make_shared<rtc::PeerConnection>();
    auto answerer = std::make_shared<rtc::PeerConnection>();
    std::mutex m;
    std::vector<rtc::Candidate> offerCandidates;
    std::optional<rtc::Description> offer;
    Event offerGathered, connected;
    offerer->onLocalCandidate([&](rtc::Candidate c) {
        std::lock_guard<std::mutex> lock(m);
        offerCandidates.push_back(c);
    });
    offerer->onGatheringStateChange([&](rtc::PeerConnection::GatheringState s) {
        if (s == rtc::PeerConnection::GatheringState::Complete) offerGathered.Set();
    });
    offerer->onLocalDescription([&](rtc::Description d) {
        std::lock_guard<std::mutex> lock(m);
        offer = d;
    });
    answerer->onLocalDescription([&](rtc::Description d) { offerer->setRemoteDescription(d); });
    answerer->onLocalCandidate([&](rtc::Candidate c) { offerer->addRemoteCandidate(c); });
    answerer->onStateChange([&](State s) {
        if (s == State::Connected) connected.Set();
    });
    offerer->createDataChannel("input");
    offerer->setLocalDescription();
    ASSERT_TRUE(offerGathered.Wait(10s));
    std::vector<rtc::Candidate> candidates;
    std::string sdp;
    {
        std::lock_guard<std::mutex> lock(m);
        candidates = offerCandidates;
        ASSERT_TRUE(offer);
        sdp = offer->generateSdp();  // taken before any candidate was added to it
    }
    ASSERT_FALSE(candidates.empty());
    for (auto& c : candidates) answerer->addRemoteCandidate(c);
    answerer->setRemoteDescription(rtc::Description(sdp, "offer"));
    EXPECT_TRUE(connected.Wait(10s));
    offerer->close();
    answerer->close();
}

TEST(PeerConnection, GarbageCandidatesThrowAndDoNotHurt) {
    PeerPair pair;
    auto input = pair.offerer->createDataChannel("input");
    Event opened;
    input->onOpen([&] { opened.Set(); });
    for (const char* bad :
         {"", "candidate:", "a=candidate:1 1 UDP x 127.0.0.1 5000 typ host",
          "candidate:1 1 UDP 1 127.0.0.1 99999 typ host", "candidate:1 1 UDP 1 127.0.0.1 5000 typ bogus",
          "candidate:1 1 SCTP 1 127.0.0.1 5000 typ host", "hello world"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(rtc::Candidate{bad}, std::invalid_argument);
    }
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(pair.answererConnected.Wait(10s));
    // Well-formed but useless candidates, and an mDNS one, are taken without harm.
    pair.answerer->addRemoteCandidate(rtc::Candidate("candidate:9 1 UDP 1 203.0.113.9 9 typ host", "0"));
    pair.answerer->addRemoteCandidate(rtc::Candidate("candidate:9 1 UDP 1 abcd.local 9 typ host", "0"));
    EXPECT_TRUE(opened.Wait(10s));
}

// Every remote candidate costs connectivity checks to an address the peer chose: a connection
// takes 48, however they come (trickled before or after the remote description, or in it), and
// says once that it ignores the rest.
TEST(PeerConnection, RemoteCandidatesStopAt48) {
    const std::string offer =
        "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=fingerprint:sha-256 "
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
        "a=setup:actpass\r\na=sctp-port:5000\r\n";
    auto candidate = [](int i) {
        return "candidate:" + std::to_string(i) + " 1 UDP 1 127.0.0.1 " + std::to_string(40000 + i) + " typ host";
    };
    enum class How { TrickledBefore, TrickledAfter, InTheDescription };
    for (How how : {How::TrickledBefore, How::TrickledAfter, How::InTheDescription}) {
        for (int count : {48, 49}) {
            SCOPED_TRACE(std::to_string(int(how)) + " with " + std::to_string(count));
            RtcLogCapture log;
            rtc::PeerConnection pc;
            std::string sdp = offer;
            if (how == How::InTheDescription)
                for (int i = 0; i < count; ++i) sdp += "a=" + candidate(i) + "\r\n";
            if (how == How::TrickledBefore)
                for (int i = 0; i < count; ++i) pc.addRemoteCandidate(rtc::Candidate(candidate(i), "0"));
            pc.setRemoteDescription(rtc::Description(sdp, "offer"));
            if (how == How::TrickledAfter)
                for (int i = 0; i < count; ++i) pc.addRemoteCandidate(rtc::Candidate(candidate(i), "0"));
            // mDNS candidates are not used by ICE, so they take no place.
            pc.addRemoteCandidate(rtc::Candidate("candidate:9 1 UDP 1 abcd.local 9 typ host", "0"));
            EXPECT_EQ(log.contains("more than 48 remote candidates"), count > 48) << log.all();
            pc.close();
        }
    }
}

// What a peer may send is bounded by what this end announced (a=max-message-size, 256 KiB),
// also when the peer was told more.
TEST(PeerConnection, MessagesAboveTheAnnouncedSizeAreDroppedOnArrival) {
    RtcLogCapture log;
    PeerPair pair;
    pair.mangleOffer = [](std::string sdp) {
        auto at = sdp.find("a=max-message-size:262144");
        if (at != std::string::npos) sdp.replace(at, 25, "a=max-message-size:1048576");
        return sdp;
    };
    auto input = pair.offerer->createDataChannel("input");
    Event opened;
    Inbox inbox;
    inbox.attach(input);
    input->onOpen([&] { opened.Set(); });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(opened.Wait(10s));
    ASSERT_TRUE(pair.channelArrived.Wait(10s));
    auto theirs = pair.receivedChannel("input");
    ASSERT_EQ(theirs->maxMessageSize(), 1048576u);
    ASSERT_TRUE(theirs->send(rtc::binary(262145, std::byte{1})));
    ASSERT_TRUE(theirs->send(rtc::binary(262144, std::byte{2})));
    ASSERT_TRUE(inbox.arrived.Wait(10s));
    EXPECT_TRUE(log.waitFor("exceeds 262144 bytes; dropped", 10s)) << log.all();
    std::lock_guard<std::mutex> lock(inbox.mutex);
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(std::get<rtc::binary>(inbox.messages[0]).size(), 262144u);
}

// A channel the application took but has not given onMessage keeps at most 1024 messages and
// at most 1 MiB for it, and says once that it drops the rest.
TEST(PeerConnection, MessagesWaitingForOnMessageAreBounded) {
    RtcLogCapture log;
    PeerPair pair;
    auto many = pair.offerer->createDataChannel("many");
    auto large = pair.offerer->createDataChannel("large");
    Event opened;
    many->onOpen([&] { opened.Set(); });
    large->onOpen([&] { opened.Set(); });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(opened.Wait(10s, 2));
    for (int i = 0; i < 1030; ++i) ASSERT_TRUE(many->send(rtc::binary(10, std::byte{1})));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(large->send(rtc::binary(262144, std::byte{2})));
    EXPECT_TRUE(log.waitFor("\"many\": no message callback and 1024 messages (10240 bytes) waiting", 20s)) << log.all();
    EXPECT_TRUE(log.waitFor("\"large\": no message callback and 4 messages (1048576 bytes) waiting", 20s)) << log.all();
}

// Channels the peer opens and the application does not keep cost this end a little each: after
// 16 of them the peer's further channels are refused (and reset), with one log line.
TEST(PeerConnection, ChannelsTheApplicationNeverTakesHaveABudget) {
    RtcLogCapture log;
    PeerPair pair;
    pair.answererTakesChannels = false;
    std::vector<std::shared_ptr<rtc::DataChannel>> mine;
    Event closed, first;
    auto firstChannel = pair.offerer->createDataChannel("first");
    firstChannel->onOpen([&] { first.Set(); });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(first.Wait(10s));
    for (int i = 0; i < 19; ++i) {
        mine.push_back(pair.offerer->createDataChannel("c" + std::to_string(i)));
        mine.back()->onClosed([&] { closed.Set(); });
    }
    // Every one is closed: let go by the application or refused. Only 16 reached it.
    EXPECT_TRUE(closed.Wait(20s, 19)) << log.all();
    EXPECT_EQ(pair.channelArrived.count(), 16);
    EXPECT_TRUE(log.contains("opened 16 data channels that the application did not take")) << log.all();
}

// A reliable message that send() accepted into the queue and that the stack then refuses (here:
// a stream beyond the 8 the association has) is not lost silently: its channel fails and closes.
TEST(PeerConnection, AQueuedReliableMessageThatCannotBeSentFailsItsChannel) {
    rtc::SctpSettings few;
    few.maxStreams = 8;
    rtc::SetSctpSettings(few);
    {
        PeerPair pair;
        auto input = pair.offerer->createDataChannel("input");
        rtc::DataChannelInit outside;
        outside.negotiated = true;
        outside.id = 9;
        auto beyond = pair.offerer->createDataChannel("beyond", outside);
        Event opened, error, closed;
        input->onOpen([&] { opened.Set(); });
        beyond->onOpen([&] { opened.Set(); });
        beyond->onError([&](std::string) { error.Set(); });
        beyond->onClosed([&] { closed.Set(); });
        pair.offerer->setLocalDescription();
        ASSERT_TRUE(opened.Wait(10s, 2));
        ASSERT_TRUE(pair.channelArrived.Wait(10s));
        Inbox inbox;
        inbox.attach(pair.receivedChannel("input"));
        // Fill the send buffer so that what follows is queued, not handed over at once.
        for (int i = 0; i < 64; ++i) ASSERT_TRUE(input->send(rtc::binary(65536, std::byte{1})));
        ASSERT_GT(input->bufferedAmount(), 0u);
        EXPECT_TRUE(beyond->send(std::string("queued behind the others")));
        EXPECT_TRUE(error.Wait(20s));
        EXPECT_TRUE(closed.Wait(10s));
        EXPECT_FALSE(beyond->isOpen());
        // The other channel is untouched.
        EXPECT_TRUE(inbox.arrived.Wait(20s, 64));
        EXPECT_TRUE(input->isOpen());
    }
    rtc::SetSctpSettings({});
}

TEST(PeerConnection, CloseInsideACallbackAndDroppingTheLastReference) {
    Event done;
    std::shared_ptr<rtc::DataChannel> kept;
    {
        PeerPair pair;
        auto input = pair.offerer->createDataChannel("input");
        input->onOpen([&] { input->send(std::string("hello")); });
        std::shared_ptr<rtc::PeerConnection> answerer = pair.answerer;
        pair.answerer->onDataChannel([&, answerer](std::shared_ptr<rtc::DataChannel> dc) mutable {
            kept = dc;
            dc->onMessage([&](rtc::message_variant) {
                // Close from inside a callback, then drop every reference this test holds.
                pair.answerer->close();
                pair.answerer.reset();
                answerer.reset();
                done.Set();
            });
        });
        pair.offerer->setLocalDescription();
        ASSERT_TRUE(done.Wait(10s));
        input->close();
    }
    kept.reset();
}

TEST(PeerConnection, NoCallbackAfterCloseReturns) {
    PeerPair pair;
    auto input = pair.offerer->createDataChannel("input");
    Event opened;
    input->onOpen([&] { opened.Set(); });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(opened.Wait(10s));
    ASSERT_TRUE(pair.channelArrived.Wait(10s));
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    auto rInput = pair.receivedChannel("input");
    rInput->onMessage([&](rtc::message_variant) {
        if (closed) ++late;
    });
    rInput->onClosed([&] {
        if (closed) ++late;
    });
    std::thread sender([&] {
        for (int i = 0; i < 2000 && input->send(rtc::binary(1000)); ++i) {
        }
    });
    pair.answerer->close();
    closed = true;
    sender.join();
    pair.offerer->close();
    EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace orlith::test

namespace orlith::test {
namespace {

// Relay-only without any TURN server leaves no local candidate at all: the connection fails as
// soon as gathering ends instead of connecting for ever.
TEST(PeerConnectionFailure, RelayOnlyWithoutTurnFails) {
    rtc::Configuration config;
    config.iceTransportPolicy = rtc::TransportPolicy::Relay;
    LogCapture log;
    PeerPair pair(config);
    auto dc = pair.offerer->createDataChannel("input");
    pair.offerer->setLocalDescription();
    EXPECT_TRUE(pair.offererFailed.Wait(20s));
    EXPECT_TRUE(pair.answererFailed.Wait(20s));
    EXPECT_FALSE(pair.offererConnected.Wait(0ms));
    EXPECT_TRUE(log.Contains("no usable local candidate"));
}

// A peer whose candidates never arrive: the checks have nothing to try, and the connection
// fails once the connect time-out has passed since the remote description.
TEST(PeerConnectionFailure, NoRemoteCandidatesFailsAfterTheConnectTimeout) {
    rtc::Configuration config;
    config.iceConnectTimeout = 500ms;
    auto offerer = std::make_shared<rtc::PeerConnection>(config);
    auto answerer = std::make_shared<rtc::PeerConnection>(config);
    Event failed, connected;
    answerer->onStateChange([&](rtc::PeerConnection::State s) {
        if (s == State::Failed) failed.Set();
        if (s == State::Connected) connected.Set();
    });
    std::weak_ptr<rtc::PeerConnection> a = answerer;
    offerer->onLocalDescription([a](rtc::Description d) {
        // Keep the offer's credentials but none of its candidates.
        std::string sdp, line;
        std::istringstream in(d.generateSdp());
        while (std::getline(in, line))
            if (line.rfind("a=candidate", 0) != 0) sdp += line + "\n";
        if (auto p = a.lock()) p->setRemoteDescription(rtc::Description(sdp, d.typeString()));
    });
    auto dc = offerer->createDataChannel("input");
    offerer->setLocalDescription();
    EXPECT_TRUE(failed.Wait(20s));
    EXPECT_FALSE(connected.Wait(0ms));
    offerer->close();
    answerer->close();
}

}  // namespace
}  // namespace orlith::test
