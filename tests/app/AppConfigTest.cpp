#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/AppConfig.h"

using namespace brelin;

namespace {

AppConfig Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orlith");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    return LoadAppConfig(static_cast<int>(argv.size()), argv.data());
}

class AppConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("BRELIN_SIGNALING_URL");
        unsetenv("BRELIN_BARCODE");
        unsetenv("BRELIN_INVITATION_FILE");
    }
    void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(AppConfigTest, Defaults) {
    AppConfig c = Parse({});
    EXPECT_EQ(c.signalingUrl, kDefaultSignalingUrl);
    EXPECT_EQ(c.signalingUrl.rfind("wss://", 0), 0u);
    // scheme wss, no port, no path
    std::string rest = c.signalingUrl.substr(6);
    EXPECT_EQ(rest.find_first_of(":/"), std::string::npos);
    EXPECT_FALSE(c.autoAccept);
    EXPECT_TRUE(c.connectDeskId.empty());
    EXPECT_FALSE(c.barcodeBench);
}

TEST_F(AppConfigTest, OptionTable) {
    struct Case {
        std::vector<std::string> args;
        std::string id, pin, url;
        bool autoAccept;
    };
    const std::string def = kDefaultSignalingUrl;
    Case cases[] = {
        {{"-c", "123456789", "654321"}, "123456789", "654321", def, false},
        {{"--connect", "1", "2"}, "1", "2", def, false},
        {{"--id", "1", "--pin", "2"}, "1", "2", def, false},
        {{"--id", "1"}, "1", "", def, false},
        {{"-c", "42"}, "", "", def, false},              // lacks its PIN: ignored, "42" ignored too
        {{"-c", "--id", "7"}, "--id", "7", def, false},  // an option consumes its arguments whatever they are
        {{"--server"}, "", "", def, false},              // value missing
        {{"--server", "ws://a", "--server", "ws://b"}, "", "", "ws://b", false},
        {{"--id", "1", "--id", "2"}, "2", "", def, false},
        {{"-y"}, "", "", def, true},
        {{"--auto-accept"}, "", "", def, true},
        {{"--Auto-Accept", "-Y", "--ID", "5", "--server=x"}, "", "", def, false},  // case-sensitive, whole argument
        {{"junk", "--pin", "9", "more"}, "", "9", def, false},
        {{"--id"}, "", "", def, false},
    };
    for (auto& c : cases) {
        AppConfig cfg = Parse(c.args);
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(cfg.connectDeskId, c.id) << joined;
        EXPECT_EQ(cfg.connectPin, c.pin) << joined;
        EXPECT_EQ(cfg.signalingUrl, c.url) << joined;
        EXPECT_EQ(cfg.autoAccept, c.autoAccept) << joined;
    }
}

TEST_F(AppConfigTest, ServerOptionOverridesEnvironment) {
    setenv("BRELIN_SIGNALING_URL", "ws://env:1/", 1);
    EXPECT_EQ(Parse({}).signalingUrl, "ws://env:1/");
    EXPECT_EQ(Parse({"--server", "ws://cli"}).signalingUrl, "ws://cli");
    EXPECT_EQ(Parse({"--server"}).signalingUrl, "ws://env:1/");
    setenv("BRELIN_SIGNALING_URL", "", 1);
    EXPECT_EQ(Parse({}).signalingUrl, kDefaultSignalingUrl);
}

TEST_F(AppConfigTest, BarcodeNeedsExactlyOne) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {"1 ", false}};
    for (auto& c : cases) {
        setenv("BRELIN_BARCODE", c.value, 1);
        EXPECT_EQ(Parse({}).barcodeBench, c.on) << "'" << c.value << "'";
    }
}

TEST_F(AppConfigTest, InvitationFileFromOptionOrEnvironment) {
    EXPECT_EQ(Parse({}).invitationFile, "");
    EXPECT_EQ(Parse({"--invitation-file", "/tmp/x.json"}).invitationFile, "/tmp/x.json");
    EXPECT_EQ(Parse({"--invitation-file"}).invitationFile, "");  // value missing
    setenv("BRELIN_INVITATION_FILE", "/tmp/env.json", 1);
    EXPECT_EQ(Parse({}).invitationFile, "/tmp/env.json");
    EXPECT_EQ(Parse({"--invitation-file", "/tmp/cli.json"}).invitationFile, "/tmp/cli.json");
    setenv("BRELIN_INVITATION_FILE", "", 1);
    EXPECT_EQ(Parse({}).invitationFile, "");
}

TEST(SignalingHostNameTest, HostPartOfTheUrl) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"wss://signal.orlith.net", "signal.orlith.net"},
        {"ws://127.0.0.1:8443/", "127.0.0.1"},
        {"wss://user@example.org:443/path?q=1", "example.org"},
        {"ws://[::1]:8443/", "::1"},
        {"not-a-url", "not-a-url"},
    };
    for (const auto& c : cases) EXPECT_EQ(SignalingHostName(c.url), c.host) << c.url;
    EXPECT_EQ(SignalingHostName(kDefaultSignalingUrl), "signal.orlith.net");
}
