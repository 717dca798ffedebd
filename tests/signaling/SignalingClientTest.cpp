// The client's message handling and identity file, without a network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "StdoutCapture.h"
#include "signaling/HostIdentity.h"
#include "signaling/SignalingClient.h"

namespace brelin {
namespace {

using orlith::test::ReadFile;
using orlith::test::StdoutCapture;
using orlith::test::TempDir;

class ClientMessages : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LOCALAPPDATA", appData.path().c_str(), 1);
        client.onRegistered = [this](const std::string& id, const std::string& pin) {
            Note("registered " + id + " " + pin);
        };
        client.onConnectionRequest = [this](const std::string& v) { Note("request " + v + Servers()); };
        client.onWaitingApproval = [this] { Note("waiting"); };
        client.onAccepted = [this] { Note("accepted"); };
        client.onRejected = [this](const std::string& r) { Note("rejected " + r); };
        client.onOffer = [this](const std::string& sdp) { Note("offer " + sdp + Servers()); };
        client.onAnswer = [this](const std::string& sdp) { Note("answer " + sdp); };
        client.onCandidate = [this](const std::string& c, const std::string& mid) {
            Note("candidate " + c + " " + mid);
        };
        client.onPeerDisconnected = [this](const std::string& r) { Note("peer_disconnected " + r); };
        client.onError = [this](const std::string& m) { Note("error " + m); };
    }
    void Note(const std::string& s) { events.push_back(s); }
    // The list as the callback sees it (the update comes first).
    std::string Servers() {
        std::string s;
        for (const auto& e : client.GetIceServers()) s += " " + e.host;
        return s;
    }
    std::string IdentityFile() { return appData.file("Orlith/host_identity.txt"); }

    TempDir appData;
    SignalingClient client;
    std::vector<std::string> events;
};

TEST_F(ClientMessages, IncomingMessagesAndTheirDefaults) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"registered","id":"123456789","pin":"000123"})", "registered 123456789 000123"},
        {R"({"type":"registered"})", "registered  "},
        {R"({"type":"request_connection","viewerSessionId":"v1"})", "request v1"},
        {R"({"type":"waiting_approval"})", "waiting"},
        {R"({"type":"accepted","extra":1})", "accepted"},
        {R"({"type":"rejected"})", "rejected Connection rejected."},
        {R"({"type":"rejected","reason":"Host declined connection request."})",
         "rejected Host declined connection request."},
        {R"({"type":"offer","sdp":"v=0"})", "offer v=0"},
        {R"({"type":"answer"})", "answer "},
        {R"({"type":"candidate","candidate":"a=candidate:1 1 UDP 1 127.0.0.1 9 typ host"})",
         "candidate a=candidate:1 1 UDP 1 127.0.0.1 9 typ host "},
        {R"({"type":"peer_disconnected"})", "peer_disconnected Remote peer disconnected."},
        {R"({"type":"error"})", "error Unknown error from signaling server."},
        {R"({"type":"error","message":"Invalid Desk ID or PIN."})", "error Invalid Desk ID or PIN."},
    };
    for (const auto& [text, expected] : cases) {
        events.clear();
        client.HandleMessage(text);
        EXPECT_EQ(events, std::vector<std::string>{expected}) << text;
    }
    // Without a token nothing is saved.
    EXPECT_TRUE(ReadFile(IdentityFile()).empty());
}

TEST_F(ClientMessages, BadMessagesRaiseNothing) {
    StdoutCapture log;
    client.HandleMessage(R"({"type":"offer","sdp":"x","iceServers":[{"urls":"stun:kept"}]})");
    events.clear();
    for (const char* ignored : {"[1,2]", "\"registered\"", "{}", R"({"type":"surprise","sdp":1})", "null"}) {
        client.HandleMessage(ignored);
    }
    EXPECT_EQ(log.Text().find("[SignalingClient]"), std::string::npos) << log.Text();

    for (
        const char* broken :
        {"not json", R"({"type":7})", R"({"type":"registered","id":123456789,"token":"t"})",
         R"({"type":"rejected","reason":null})",
         R"({"type":"request_connection","viewerSessionId":"v","iceServers":[{"urls":"turn:a","username":"u","credential":5}]})"}) {
        client.HandleMessage(broken);
    }
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(client.GetIceServers().size(), 1u);
    EXPECT_EQ(client.GetIceServers()[0].host, "kept");
    EXPECT_TRUE(ReadFile(IdentityFile()).empty());
    std::string text = log.Text();
    const std::string line = "[ERROR] [SignalingClient] Failed to parse signaling message: [json.exception.";
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 5u) << text;
}

TEST_F(ClientMessages, IceServerUpdateRules) {
    client.HandleMessage(
        R"({"type":"request_connection","viewerSessionId":"v","iceServers":[{"urls":["stun:s1","stun:s2"]}]})");
    client.HandleMessage(R"({"type":"offer","sdp":"o1"})");                        // no list: unchanged
    client.HandleMessage(R"({"type":"offer","sdp":"o2","iceServers":"stun:x"})");  // not an array: unchanged
    client.HandleMessage(R"({"type":"answer","sdp":"a","iceServers":[]})");        // answers carry no list
    client.HandleMessage(R"({"type":"offer","sdp":"o3","iceServers":[]})");        // empty array: emptied
    EXPECT_EQ(events, (std::vector<std::string>{"request v s1 s2", "offer o1 s1 s2", "offer o2 s1 s2", "answer a",
                                                "offer o3"}));
}

TEST_F(ClientMessages, ServerErrorIsLogged) {
    StdoutCapture log;
    client.HandleMessage(R"({"type":"error","message":"Too many wrong PINs. Try again later."})");
    EXPECT_TRUE(log.Contains("[ERROR] [SignalingClient] Server error message: Too many wrong PINs. Try again later."));
}

TEST_F(ClientMessages, RegisteredWithTokenWritesAPrivateIdentityFile) {
    client.HandleMessage(R"({"type":"registered","id":"123456789","pin":"654321","token":"ab12"})");
    EXPECT_EQ(ReadFile(IdentityFile()), "123456789\nab12\n");
    struct stat st {};
    ASSERT_EQ(stat(IdentityFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second registration replaces it, also when an older file was readable by others.
    chmod(IdentityFile().c_str(), 0644);
    client.HandleMessage(R"({"type":"registered","id":"987654321","pin":"1","token":"cd34"})");
    EXPECT_EQ(ReadFile(IdentityFile()), "987654321\ncd34\n");
    ASSERT_EQ(stat(IdentityFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientMessages, SendWithoutSocketWarnsAndSendsNothing) {
    StdoutCapture log;
    client.SendDisconnect();
    EXPECT_TRUE(log.Contains("[WARN ] [SignalingClient] Cannot send message, WebSocket is not open."));
}

TEST_F(ClientMessages, MalformedUrlMakesConnectFail) {
    StdoutCapture log;
    EXPECT_FALSE(client.Connect("not a url"));
    EXPECT_TRUE(log.Contains("[ERROR] [SignalingClient] Exception opening WebSocket: Invalid WebSocket URL"));
    EXPECT_FALSE(client.Connect("http://example.org/"));
}

TEST(HostIdentityTest, LoadStripsLineEndsAndBlanks) {
    TempDir dir;
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    mkdir(dir.file("Orlith").c_str(), 0700);
    for (const char* content : {"123456789\r\ntok\r\n", "123456789 \t\ntok  \r\r", "123456789\ntok"}) {
        std::ofstream(dir.file("Orlith/host_identity.txt"), std::ios::binary | std::ios::trunc) << content;
        HostIdentity id = LoadHostIdentity();
        EXPECT_EQ(id.deskId, "123456789") << content;
        EXPECT_EQ(id.token, "tok") << content;
    }
    std::ofstream(dir.file("Orlith/host_identity.txt"), std::ios::trunc) << "123456789\n";
    EXPECT_EQ(LoadHostIdentity().token, "");
}

TEST(HostIdentityTest, FolderFollowsTheDataFolderMapping) {
    TempDir dir;
    unsetenv("LOCALAPPDATA");
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(HostIdentityPath(), dir.file("Orlith/host_identity.txt"));
    setenv("LOCALAPPDATA", "", 1);
    EXPECT_EQ(HostIdentityPath(), dir.file("Orlith/host_identity.txt"));
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(HostIdentityPath(), dir.file(".local/share/Orlith/host_identity.txt"));
}

}  // namespace
}  // namespace brelin
