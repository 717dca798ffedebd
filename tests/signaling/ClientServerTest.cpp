// SignalingClient against the real orlith-signal over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Recorder.h"
#include "ServerProcess.h"
#include "StdoutCapture.h"
#include "signaling/HostIdentity.h"
#include "signaling/SignalingClient.h"

namespace brelin {
namespace {

using orlith::test::ReadFile;
using orlith::test::Recorder;
using orlith::test::ServerProcess;
using orlith::test::TempDir;

std::string ServerBinary() {
    return orlith::test::BuildDir() + "/src/server/orlith-signal";
}

// Records every callback of a client as "<name> <arguments>".
void Wire(SignalingClient& c, Recorder& r) {
    c.onConnected = [&r] { r.Add("connected"); };
    c.onDisconnected = [&r] { r.Add("disconnected"); };
    c.onError = [&r](const std::string& m) { r.Add("error " + m); };
    c.onRegistered = [&r](const std::string& id, const std::string& pin) { r.Add("registered " + id + " " + pin); };
    c.onConnectionRequest = [&r](const std::string& v) { r.Add("request " + v); };
    c.onWaitingApproval = [&r] { r.Add("waiting"); };
    c.onAccepted = [&r] { r.Add("accepted"); };
    c.onRejected = [&r](const std::string& reason) { r.Add("rejected " + reason); };
    c.onOffer = [&r](const std::string& sdp) { r.Add("offer " + sdp); };
    c.onAnswer = [&r](const std::string& sdp) { r.Add("answer " + sdp); };
    c.onCandidate = [&r](const std::string& cand, const std::string& mid) { r.Add("candidate " + cand + " " + mid); };
    c.onPeerDisconnected = [&r](const std::string& reason) { r.Add("peer_disconnected " + reason); };
}

std::vector<std::string> Names(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.substr(0, e.find(' ')));
    return out;
}

class ClientServer : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LOCALAPPDATA", appData.path().c_str(), 1);
        ASSERT_TRUE(StartServer()) << server.output();
    }
    bool StartServer(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {ServerBinary(), "--listen", "127.0.0.1:0", "--db", serverDir.file("desks.db")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return server.Start(argv);
    }
    std::string Url() { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/"; }

    // Connects a host that registers as soon as it is open; returns "<id> <pin>".
    std::string RegisterHost(SignalingClient& host, Recorder& r) {
        host.onConnected = [&] {
            r.Add("connected");
            host.SendRegister();
        };
        EXPECT_TRUE(host.Connect(Url()));
        EXPECT_TRUE(r.WaitFor("registered "));
        for (const auto& e : r.events()) {
            if (e.rfind("registered ", 0) == 0) return e.substr(11);
        }
        return {};
    }

    TempDir appData, serverDir;
    ServerProcess server;
};

TEST_F(ClientServer, FullExchangeInOrder) {
    server.Stop();
    ASSERT_TRUE(StartServer({"--ice-server", "stun:127.0.0.1:3478"}));
    Recorder hostEvents, viewerEvents;
    SignalingClient host, viewer;
    Wire(host, hostEvents);
    Wire(viewer, viewerEvents);

    // The host prepares its session (offer, candidate) from the request callback, then accepts.
    host.onConnectionRequest = [&](const std::string& v) {
        hostEvents.Add("request " + v);
        host.SendOffer("v=0 host-offer");
        host.SendCandidate("candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host", "0");
        host.SendAccept();
    };
    host.onCandidate = [&](const std::string& c, const std::string& mid) {
        hostEvents.Add("candidate " + c + " " + mid);
        viewer.SendDisconnect();
    };
    viewer.onOffer = [&](const std::string& sdp) {
        viewerEvents.Add("offer " + sdp);
        viewer.SendAnswer("v=0 viewer-answer");
    };
    viewer.onCandidate = [&](const std::string& c, const std::string& mid) {
        viewerEvents.Add("candidate " + c + " " + mid);
        viewer.SendCandidate("candidate:2 1 UDP 2122260223 127.0.0.1 50001 typ host", "0");
    };

    std::string idPin = RegisterHost(host, hostEvents);
    const std::string deskId = idPin.substr(0, idPin.find(' ')), pin = idPin.substr(idPin.find(' ') + 1);
    EXPECT_EQ(deskId.size(), 9u);
    EXPECT_EQ(pin.size(), 6u);
    // Desk ID and token are saved, the token exactly as the server issued it.
    HostIdentity saved = LoadHostIdentity();
    EXPECT_EQ(saved.deskId, deskId);
    EXPECT_EQ(saved.token.size(), 64u);

    viewer.onConnected = [&] {
        viewerEvents.Add("connected");
        viewer.SendJoin(deskId, pin);
    };
    ASSERT_TRUE(viewer.Connect(Url()));
    ASSERT_TRUE(hostEvents.WaitFor("peer_disconnected"));

    EXPECT_EQ(Names(hostEvents.events()), (std::vector<std::string>{"connected", "registered", "request", "answer",
                                                                    "candidate", "peer_disconnected"}));
    EXPECT_EQ(Names(viewerEvents.events()),
              (std::vector<std::string>{"connected", "waiting", "accepted", "offer", "candidate"}));
    auto h = hostEvents.events();
    auto v = viewerEvents.events();
    EXPECT_EQ(h[3], "answer v=0 viewer-answer");
    EXPECT_EQ(h[4], "candidate candidate:2 1 UDP 2122260223 127.0.0.1 50001 typ host 0");
    EXPECT_EQ(h[5], "peer_disconnected Viewer disconnected.");
    EXPECT_EQ(v[3], "offer v=0 host-offer");
    EXPECT_EQ(v[4], "candidate candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host 0");
    // Both roles got the server's ICE list with the message that carries it.
    for (SignalingClient* c : {&host, &viewer}) {
        auto list = c->GetIceServers();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].host, "127.0.0.1");
        EXPECT_EQ(list[0].port, 3478);
    }
    // The PIN never reaches the server's log.
    server.Stop();
    EXPECT_EQ(server.output().find(pin), std::string::npos);
    EXPECT_EQ(server.output().find(saved.token), std::string::npos);
}

// V1 asks, then leaves; V2 asks with the same PIN while the host has not read that far yet. What
// the host sends in answer to V1's request (the last one it has read) must not reach V2.
TEST_F(ClientServer, AnswersToAViewerWhoLeftNeverReachTheNextOne) {
    // Declared before the clients: their socket threads call into these until the clients go.
    Recorder hostEvents, firstEvents, secondEvents;
    orlith::test::Event release;
    int requests = 0;  // on the host's socket thread only
    SignalingClient host, first, second;
    Wire(host, hostEvents);
    Wire(first, firstEvents);
    Wire(second, secondEvents);
    host.onConnectionRequest = [&](const std::string&) { hostEvents.Add(++requests == 1 ? "request 1" : "request 2"); };
    // Holding the host's callback holds its socket: what the server sends next stays unread.
    host.onPeerDisconnected = [&](const std::string& reason) {
        hostEvents.Add("peer_disconnected " + reason);
        release.Wait(std::chrono::seconds(20));
    };
    std::string idPin = RegisterHost(host, hostEvents);
    const std::string deskId = idPin.substr(0, idPin.find(' ')), pin = idPin.substr(idPin.find(' ') + 1);
    first.onConnected = [&] { first.SendJoin(deskId, pin); };
    second.onConnected = [&] { second.SendJoin(deskId, pin); };

    ASSERT_TRUE(first.Connect(Url()));
    ASSERT_TRUE(hostEvents.WaitFor("request 1"));
    const std::string firstRequest = host.CurrentViewerSessionId();
    first.Close();
    ASSERT_TRUE(hostEvents.WaitFor("peer_disconnected"));
    ASSERT_TRUE(second.Connect(Url()));
    ASSERT_TRUE(secondEvents.WaitFor("waiting"));  // the server has sent the host V2's request

    host.SendOffer("v=0 for the first viewer");
    host.SendCandidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0");
    host.SendAccept();
    release.Set();
    // The host reads V2's request and answers it.
    ASSERT_TRUE(hostEvents.WaitFor("request 2"));
    ASSERT_NE(host.CurrentViewerSessionId(), firstRequest);
    // A late message of the first session, sent under its own identifier, is dropped as well.
    host.SendCandidate("candidate:9 1 UDP 1 127.0.0.1 9 typ host", "0", firstRequest);
    host.SendOffer("v=0 for the second viewer");
    host.SendAccept();
    ASSERT_TRUE(secondEvents.WaitFor("offer"));
    host.SendCandidate("candidate:2 1 UDP 1 127.0.0.1 9 typ host", "0");
    ASSERT_TRUE(secondEvents.WaitFor("candidate"));
    EXPECT_EQ(secondEvents.events(),
              (std::vector<std::string>{"waiting", "accepted", "offer v=0 for the second viewer",
                                        "candidate candidate:2 1 UDP 1 127.0.0.1 9 typ host 0"}));
    // The recorders the callbacks write to go before the clients do: close the sockets first.
    host.Close();
    second.Close();
}

TEST_F(ClientServer, ReRegistrationKeepsTheDeskIdAcrossAServerRestart) {
    Recorder first, second;
    SignalingClient host;
    Wire(host, first);
    std::string idPin = RegisterHost(host, first);
    const std::string deskId = idPin.substr(0, idPin.find(' '));
    ASSERT_EQ(ReadFile(HostIdentityPath()).substr(0, 10), deskId + "\n");

    host.Close();
    server.Stop();
    ASSERT_TRUE(StartServer());  // same database, new port

    Wire(host, second);
    std::string again = RegisterHost(host, second);
    EXPECT_EQ(again.substr(0, again.find(' ')), deskId);
    // The first socket's close never surfaced: it was closed by us.
    for (const auto& e : first.events()) EXPECT_NE(e, "disconnected");
}

TEST_F(ClientServer, LateEventsOfAClosedSocketRaiseNothing) {
    Recorder closedEvents, controlEvents;
    SignalingClient closed, control;
    Wire(closed, closedEvents);
    Wire(control, controlEvents);
    RegisterHost(closed, closedEvents);
    RegisterHost(control, controlEvents);
    closed.Close();
    const size_t before = closedEvents.events().size();
    server.Stop();  // both sockets are closed by the server now
    ASSERT_TRUE(controlEvents.WaitFor("disconnected"));
    EXPECT_EQ(closedEvents.events().size(), before);
}

TEST_F(ClientServer, RefusedConnectionReportsErrorThenClose) {
    orlith::test::StdoutCapture log;
    Recorder events;
    SignalingClient client;
    Wire(client, events);
    ASSERT_TRUE(client.Connect("ws://127.0.0.1:1/"));
    ASSERT_TRUE(events.WaitFor("disconnected"));
    auto e = events.events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].rfind("error TCP connection failed: Connection refused", 0), 0u) << e[0];
    EXPECT_EQ(e[1], "disconnected");
    EXPECT_TRUE(log.Contains("[ERROR] [SignalingClient] WebSocket error: TCP connection failed"));
    EXPECT_TRUE(log.Contains("[WARN ] [SignalingClient] Disconnected from signaling server."));
    // A socket that never opened sends nothing.
    client.SendDisconnect();
    EXPECT_TRUE(log.Contains("Cannot send message, WebSocket is not open."));
}

TEST_F(ClientServer, ServerErrorReachesTheCallback) {
    Recorder events;
    SignalingClient viewer;
    Wire(viewer, events);
    viewer.onConnected = [&] { viewer.SendJoin("123456789", "000000"); };
    ASSERT_TRUE(viewer.Connect(Url()));
    ASSERT_TRUE(events.WaitFor("error "));
    EXPECT_EQ(events.events().back(), "error Invalid Desk ID or PIN.");
}

// wss: certificate verified against the trust store (SSL_CERT_FILE here) and the host name.
class SecureClientServer : public ::testing::Test {
protected:
    bool MakeCertificate(const std::string& name, const std::string& san) {
        orlith::test::ChildProcess openssl;
        if (!openssl.Start({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".pem"), "-days", "2",
                            "-subj", "/CN=orlith-test", "-addext", "subjectAltName=" + san},
                           {}, -1, -1)) {
            return false;
        }
        auto status = openssl.Wait(std::chrono::seconds(30));
        return status && *status == 0;
    }
    bool StartServer(const std::string& name) {
        return server.Start({ServerBinary(), "--listen", "127.0.0.1:0", "--db", dir.file("desks.db"), "--tls-cert",
                             dir.file(name + ".pem"), "--tls-key", dir.file(name + ".key")});
    }
    std::vector<std::string> Register(const std::string& url) {
        Recorder events;
        SignalingClient client;
        Wire(client, events);
        client.onConnected = [&] { client.SendRegister(); };
        EXPECT_TRUE(client.Connect(url));
        EXPECT_TRUE(events.WaitFor(std::vector<std::string>{"registered", "disconnected"}));
        client.Close();
        return events.events();
    }

    TempDir dir;
    ServerProcess server;
};

TEST_F(SecureClientServer, VerifiesCertificateAndHostName) {
    ASSERT_TRUE(MakeCertificate("good", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(MakeCertificate("other", "DNS:other.example"));
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    setenv("SSL_CERT_FILE", dir.file("good.pem").c_str(), 1);
    ASSERT_TRUE(StartServer("good"));
    const std::string port = std::to_string(server.port());
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        auto events = Register("wss://" + host + ":" + port + "/");
        ASSERT_FALSE(events.empty()) << host;
        EXPECT_EQ(events.back().rfind("registered ", 0), 0u) << host << ": " << events.back();
    }
    // Signed by nobody the client trusts.
    setenv("SSL_CERT_FILE", dir.file("other.pem").c_str(), 1);
    auto untrusted = Register("wss://localhost:" + port + "/");
    ASSERT_EQ(untrusted.size(), 2u);
    EXPECT_NE(untrusted[0].find("TLS handshake failed"), std::string::npos) << untrusted[0];
    EXPECT_EQ(untrusted[1], "disconnected");

    // Trusted, but issued for another name.
    server.Stop();
    ASSERT_TRUE(StartServer("other"));
    auto mismatch = Register("wss://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_EQ(mismatch.size(), 2u);
    EXPECT_NE(mismatch[0].find("hostname mismatch"), std::string::npos) << mismatch[0];
}

}  // namespace
}  // namespace brelin
