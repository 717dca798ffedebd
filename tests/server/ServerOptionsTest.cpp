#include <gtest/gtest.h>

#include <fstream>

#include "server/RedisClient.h"
#include "server/RedisState.h"
#include "server/ServerOptions.h"
#include "support/TestSupport.h"

namespace brelin::server {
namespace {

TEST(ServerOptionsTest, ParsesWhatItDocuments) {
    orlith::test::TempDir dir;
    std::ofstream(dir.file("secret")) << "from-file\r\n";
    ServerOptions o;
    std::string error;
    ASSERT_TRUE(ParseServerOptions(
        {"--listen", "[::1]:0", "--db", "/x/y.db", "--ice-server", "stun:a:1", "--ice-server", "turn:b:2?transport=udp",
         "--turn-secret-file", dir.file("secret"), "--ping-interval", "5", "--register-timeout", "7"},
        o, error))
        << error;
    EXPECT_EQ(o.net.address, "::1");
    EXPECT_EQ(o.net.port, 0);
    EXPECT_EQ(o.dbPath, "/x/y.db");
    EXPECT_EQ(o.hub.stunUrls, std::vector<std::string>{"stun:a:1"});
    EXPECT_EQ(o.hub.turnUrls, std::vector<std::string>{"turn:b:2?transport=udp"});
    EXPECT_EQ(o.hub.turnSecret, "from-file");
    EXPECT_EQ(o.net.pingIntervalSeconds, 5);
    EXPECT_EQ(o.net.registerTimeoutSeconds, 7);

    ServerOptions defaults;
    ASSERT_TRUE(ParseServerOptions({}, defaults, error));
    EXPECT_EQ(defaults.net.address, "127.0.0.1");
    EXPECT_EQ(defaults.net.port, 8443);
}

TEST(ServerOptionsTest, RedisUrls) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* user;
        const char* password;
        int db;
    };
    for (const Case& c : {Case{"redis://127.0.0.1", "127.0.0.1", 6379, "", "", 0},
                          Case{"redis://:s3:cret@cache.example:6380/2", "cache.example", 6380, "", "s3:cret", 2},
                          Case{"redis://orlith:pw@[::1]:7000", "::1", 7000, "orlith", "pw", 0},
                          Case{"redis://[::1]/5", "::1", 6379, "", "", 5}}) {
        RedisEndpoint e;
        std::string error;
        ASSERT_TRUE(ParseRedisUrl(c.url, e, error)) << c.url << ": " << error;
        EXPECT_EQ(e.host, c.host) << c.url;
        EXPECT_EQ(e.port, c.port) << c.url;
        EXPECT_EQ(e.user, c.user) << c.url;
        EXPECT_EQ(e.password, c.password) << c.url;
        EXPECT_EQ(e.db, c.db) << c.url;
        // What the log shows never has the password.
        if (*c.password) {
            EXPECT_EQ(e.Shown().find(c.password), std::string::npos);
        }
    }
}

TEST(ServerOptionsTest, BusMessagesSurviveTheirEncoding) {
    BusMessage m;
    m.kind = BusMessage::Kind::Request;
    m.to = 18446744073709551615ull;
    m.deskId = "123456789";
    m.sessionId = "0123456789abcdef0123456789abcdef";
    m.from = Location{"a1b2c3d4e5f60718", 42};
    m.address = "::ffff:10.0.0.1";
    m.text = "{\"sdp\":\"v=0\\r\\n\"}\nsecond line\n";
    BusMessage back;
    ASSERT_TRUE(RedisBus::Decode(RedisBus::Encode(m), back));
    EXPECT_EQ(back.kind, m.kind);
    EXPECT_EQ(back.to, m.to);
    EXPECT_EQ(back.deskId, m.deskId);
    EXPECT_EQ(back.sessionId, m.sessionId);
    EXPECT_EQ(back.from, m.from);
    EXPECT_EQ(back.address, m.address);
    EXPECT_EQ(back.text, m.text);
    for (const char* bad : {"", "R", "X\n1\n\n\n\n0\n\n", "RA\n1\n\n\n\n0\n\n", "R\n1\n\n\n\n0\n"}) {
        EXPECT_FALSE(RedisBus::Decode(bad, back)) << bad;
    }
}

TEST(ServerOptionsTest, RefusesBadCommandLines) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--listen", "127.0.0.1"}, "ADDRESS:PORT"},
        {{"--listen", "127.0.0.1:65536"}, "ADDRESS:PORT"},
        {{"--listen"}, "needs a value"},
        {{"--tls-cert", "c.pem"}, "go together"},
        {{"--turn-user", "u"}, "go together"},
        {{"--turn-secret", "s", "--turn-user", "u", "--turn-password", "p"}, "not both"},
        {{"--ice-server", "http://x"}, "stun:, turn: or turns:"},
        {{"--ice-server", "turn:x:3478"}, "need --turn-secret"},
        {{"--turn-secret", ""}, "must not be empty"},
        {{"--ping-interval", "0"}, "--ping-interval"},
        {{"--desk-expiry-days", "-1"}, "--desk-expiry-days"},
        {{"--redis", "127.0.0.1:6379"}, "redis://"},
        {{"--redis", "redis://127.0.0.1:0"}, "bad port"},
        {{"--redis", "redis://user@127.0.0.1"}, "redis://:PASSWORD@host"},
        {{"--redis", "redis://127.0.0.1/x"}, "bad database"},
        {{"--redis", "redis://127.0.0.1", "--db", "x.db"}, "not both"},
        {{"--bogus"}, "unknown option"},
    };
    for (const auto& [args, expected] : cases) {
        ServerOptions o;
        std::string error;
        EXPECT_FALSE(ParseServerOptions(args, o, error)) << args[0];
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace brelin::server
