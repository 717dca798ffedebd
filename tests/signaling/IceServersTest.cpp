#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StdoutCapture.h"
#include "signaling/IceServers.h"

namespace brelin {
namespace {

using json = nlohmann::json;

TEST(ParseIceServerUrlTest, AcceptsAndRefusesAsDocumented) {
    struct Case {
        const char* url;
        bool ok;
        IceServerKind kind;
        const char* host;
        uint16_t port;
        const char* error;
    };
    const Case cases[] = {
        {"stun:host1", true, IceServerKind::Stun, "host1", 3478, ""},
        {"stun:host1:80", true, IceServerKind::Stun, "host1", 80, ""},
        {"turn:host1:3478?transport=udp", true, IceServerKind::Turn, "host1", 3478, ""},
        {"stun:host1?", true, IceServerKind::Stun, "host1", 3478, ""},
        {"stun:host1:65535", true, IceServerKind::Stun, "host1", 65535, ""},
        {"stun:[::1]:3478", true, IceServerKind::Stun, "[::1]:3478", 3478, ""},
        {"turn:host1?transport=tcp", false, {}, "", 0, "TCP TURN is not supported by the libjuice backend"},
        {"stun:host1?transport=UDP", false, {}, "", 0, "TCP TURN is not supported by the libjuice backend"},
        {"stun:host1?foo=1", false, {}, "", 0, "unknown URL parameter"},
        {"turns:host1", false, {}, "", 0, "turns: (TLS) is not supported by the libjuice backend"},
        {"STUN:host1", false, {}, "", 0, "unknown scheme"},
        {"http://host1", false, {}, "", 0, "unknown scheme"},
        {"stun:host1:0", false, {}, "", 0, "bad port"},
        {"stun:host1:65536", false, {}, "", 0, "bad port"},
        {"stun:host1:123456", false, {}, "", 0, "bad port"},
        {"stun:host1:12a", false, {}, "", 0, "bad port"},
        {"stun:host1:", false, {}, "", 0, "bad port"},
        {"stun:", false, {}, "", 0, "empty host"},
        {"stun::3478", false, {}, "", 0, "empty host"},
    };
    for (const auto& c : cases) {
        IceServerEntry e;
        std::string error;
        EXPECT_EQ(ParseIceServerUrl(c.url, e, &error), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(e.kind, c.kind) << c.url;
            EXPECT_EQ(e.host, c.host) << c.url;
            EXPECT_EQ(e.port, c.port) << c.url;
        } else {
            EXPECT_EQ(error, c.error) << c.url;
        }
    }
    IceServerEntry e;
    EXPECT_FALSE(ParseIceServerUrl("stun:", e, nullptr));  // the error text is optional
}

TEST(ParseIceServersTest, BuildsTheListFromTheArray) {
    orlith::test::StdoutCapture log;
    json m = json::parse(R"({"iceServers": [
        {"urls": ["stun:a:1", "turn:b:2"]},
        {"urls": "turn:c:3?transport=udp", "username": "u", "credential": "p"},
        {"urls": ["bogus:x", 7, "stun:d"]},
        {"username": "no urls"},
        "not an object",
        {"urls": {"not": "urls"}}
    ]})");
    std::vector<IceServerEntry> list{{IceServerKind::Stun, "old", 1, "", ""}};
    ASSERT_TRUE(ParseIceServers(m, list));
    const std::vector<IceServerEntry> expected = {
        {IceServerKind::Stun, "a", 1, "", ""},
        {IceServerKind::Turn, "c", 3, "u", "p"},
        {IceServerKind::Stun, "d", 3478, "", ""},
    };
    EXPECT_EQ(list, expected);
    std::string text = log.Text();
    EXPECT_NE(text.find("[SignalingClient] Skipping ICE server (unknown scheme)"), std::string::npos) << text;
    // The TURN URL without credentials is dropped without a line.
    EXPECT_EQ(text.find("Skipping ICE server", text.find("Skipping ICE server") + 1), std::string::npos) << text;
}

TEST(ParseIceServersTest, MissingOrWrongTypedValues) {
    std::vector<IceServerEntry> list{{IceServerKind::Stun, "kept", 1, "", ""}};
    for (const char* text : {R"({})", R"({"iceServers": {"urls": "stun:a"}})", R"({"iceServers": "stun:a"})"}) {
        EXPECT_FALSE(ParseIceServers(json::parse(text), list)) << text;
        EXPECT_EQ(list.size(), 1u) << text;
    }
    EXPECT_TRUE(ParseIceServers(json::parse(R"({"iceServers": []})"), list));
    EXPECT_TRUE(list.empty());
    EXPECT_THROW(
        ParseIceServers(json::parse(R"({"iceServers": [{"urls": "turn:a", "username": 5, "credential": "p"}]})"), list),
        json::type_error);
    // Credentials are read only for TURN URLs.
    EXPECT_TRUE(ParseIceServers(json::parse(R"({"iceServers": [{"urls": "stun:a", "username": 5}]})"), list));
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace brelin
