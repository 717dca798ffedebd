#include <gtest/gtest.h>

#include <fstream>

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
