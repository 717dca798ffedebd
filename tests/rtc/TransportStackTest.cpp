// The layer's transports below the peer connection, on loopback inside a network namespace.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "RtcTestUtil.h"
#include "rtc/Certificate.h"
#include "rtc/DtlsTransport.h"
#include "rtc/IceTransport.h"

namespace orlith::test {
namespace {

// Two ICE agents that hand each other their candidates, connected before the test goes on.
struct IcePair {
    std::shared_ptr<rtc::IceTransport> a, b;
    Event aConnected, bConnected;

    IcePair() {
        rtc::Configuration config;
        rtc::IceTransport::Callbacks ca, cb;
        ca.onLocalCandidate = [this](rtc::Candidate c) { Forward(b, c); };
        cb.onLocalCandidate = [this](rtc::Candidate c) { Forward(a, c); };
        ca.onState = [this](rtc::IceTransport::State s) {
            if (s == rtc::IceTransport::State::Connected) aConnected.Set();
        };
        cb.onState = [this](rtc::IceTransport::State s) {
            if (s == rtc::IceTransport::State::Connected) bConnected.Set();
        };
        a = std::make_shared<rtc::IceTransport>(config, true, ca);
        b = std::make_shared<rtc::IceTransport>(config, false, cb);
        a->setRemoteCredentials(b->localUfrag(), b->localPwd());
        b->setRemoteCredentials(a->localUfrag(), a->localPwd());
    }
    ~IcePair() {
        if (a) a->stop();
        if (b) b->stop();
    }
    static void Forward(const std::shared_ptr<rtc::IceTransport>& to, const rtc::Candidate& c) {
        try {
            if (to) to->addRemoteCandidate(c);
        } catch (const std::exception&) {
        }
    }
};

// ICE is shared and stopped by its owner, so it can outlive a DTLS transport that was started
// on it: datagrams that arrive after the DTLS transport has gone must not reach it.
TEST(DtlsTransport, DatagramsAfterTheTransportIsGoneDoNotReachIt) {
    IcePair ice;
    ice.a->gather();
    ice.b->gather();
    ASSERT_TRUE(ice.aConnected.Wait(10s));
    ASSERT_TRUE(ice.bConnected.Wait(10s));

    // The other end sends record-shaped datagrams (first byte 22: handshake) all along, so they
    // arrive before, while and after the DTLS transport goes.
    std::atomic<bool> started{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        std::vector<uint8_t> datagram(64, 0);
        datagram[0] = 22;
        for (int i = 0; i < 20000; ++i) {
            if (ice.b->send(datagram.data(), datagram.size())) ++sent;
            if (i == 100) started = true;
        }
        started = true;
    });
    auto certificate = rtc::Certificate::Generate();
    while (!started) std::this_thread::yield();
    {
        // Held alone (no scheduler keeps a weak reference), so its storage goes with it.
        std::shared_ptr<rtc::DtlsTransport> dtls(
            new rtc::DtlsTransport(ice.a, certificate, false, {{"sha-256", certificate->fingerprint()}}, nullptr, {}));
        dtls->start();
    }
    sender.join();
    EXPECT_EQ(sent.load(), 20000);
    // Ends the agent's thread: whatever it delivered went nowhere.
    ice.a->stop();
}

}  // namespace
}  // namespace orlith::test
