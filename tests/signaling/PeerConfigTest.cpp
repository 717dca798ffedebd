// The environment rules and lists of the peer connection set-up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "StdoutCapture.h"
#include "signaling/IceServers.h"
#include "transport/PeerConfig.h"

namespace brelin {
namespace {

void SetOrUnset(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

TEST(PeerConfigTest, VideoTtl) {
    const std::pair<const char*, int> cases[] = {{nullptr, 150}, {"19", 150},   {"20", 20},     {"5000", 5000},
                                                 {"5001", 150},  {"150x", 150}, {"300ms", 300}, {"abc", 150},
                                                 {"-20", 150},   {"", 150}};
    for (const auto& [value, expected] : cases) {
        SetOrUnset("BRELIN_VIDEO_TTL_MS", value);
        EXPECT_EQ(VideoTtlMs(), expected) << (value ? value : "(unset)");
    }
}

TEST(PeerConfigTest, SctpSettings) {
    struct Case {
        const char* sendBuffer;
        const char* sack;
        size_t kib;
        std::optional<int> sackMs;
        const char* log;
    };
    const Case cases[] = {
        {nullptr, nullptr, 128, std::nullopt, "SCTP send buffer set to 128 KB."},
        {"15", nullptr, 128, std::nullopt, "SCTP send buffer set to 128 KB."},
        {"16", "0", 16, 0, "SCTP send buffer set to 16 KB, delayed SACK 0 ms."},
        {"8192", "500", 8192, 500, "SCTP send buffer set to 8192 KB, delayed SACK 500 ms."},
        {"8193", "501", 128, std::nullopt, "SCTP send buffer set to 128 KB."},
        {"256", "-1", 256, std::nullopt, "SCTP send buffer set to 256 KB."},
        {"256", "20", 256, 20, "SCTP send buffer set to 256 KB, delayed SACK 20 ms."},
    };
    for (const auto& c : cases) {
        SetOrUnset("BRELIN_SCTP_SENDBUF", c.sendBuffer);
        SetOrUnset("BRELIN_SCTP_DELAYED_SACK_MS", c.sack);
        SctpEnvironment sctp = ReadSctpEnvironment();
        EXPECT_EQ(sctp.sendBufferKiB, c.kib) << c.log;
        EXPECT_EQ(sctp.delayedSackMs, c.sackMs) << c.log;
        EXPECT_EQ(SctpLogText(sctp), c.log);
    }
}

TEST(PeerConfigTest, EmptyListGivesTheTwoDefaultStunServers) {
    unsetenv("BRELIN_ICE_SERVER");
    unsetenv("BRELIN_FORCE_RELAY");
    orlith::test::StdoutCapture log;
    IcePlan plan = PlanIceServers({}, "HostSession");
    ASSERT_EQ(plan.servers.size(), 2u);
    EXPECT_FALSE(plan.servers[0].turn);
    EXPECT_FALSE(plan.servers[1].turn);
    EXPECT_EQ(plan.servers[0].port, 19302);
    EXPECT_EQ(plan.servers[1].port, 3478);
    EXPECT_TRUE(plan.extraServerUrl.empty());
    EXPECT_FALSE(plan.relayOnly);
    EXPECT_TRUE(log.Contains("[INFO ] [HostSession] ICE servers: 2 (0 TURN)."));
}

TEST(PeerConfigTest, AtMostTwoTurnServers) {
    unsetenv("BRELIN_ICE_SERVER");
    orlith::test::StdoutCapture log;
    std::vector<IceServerDescription> given = {{true, "t1", 3478, "u", "p"},
                                               {false, "s1", 3478, "", ""},
                                               {true, "t2", 3479, "u", "p"},
                                               {true, "t3", 3480, "u", "p"}};
    IcePlan plan = PlanIceServers(given, "ViewerSession");
    ASSERT_EQ(plan.servers.size(), 3u);
    EXPECT_EQ(plan.servers[0], given[0]);
    EXPECT_EQ(plan.servers[1], given[1]);
    EXPECT_EQ(plan.servers[2], given[2]);
    EXPECT_TRUE(log.Contains("[WARN ] [ViewerSession] Ignoring TURN server t3: libjuice uses at most 2."));
    EXPECT_TRUE(log.Contains("[INFO ] [ViewerSession] ICE servers: 3 (2 TURN)."));
}

TEST(PeerConfigTest, EnvironmentAdditions) {
    const std::vector<IceServerDescription> local = {{false, "127.0.0.1", 3478, "", ""}};
    struct Case {
        const char* extra;
        const char* relay;
        bool relayOnly;
    };
    for (const Case& c :
         {Case{nullptr, "1", true}, Case{"", "true", false}, Case{"turn:u:p@127.0.0.1:3479", "11", false},
          Case{"stun:127.0.0.1", "", false}, Case{nullptr, " 1", false}}) {
        SetOrUnset("BRELIN_ICE_SERVER", c.extra);
        SetOrUnset("BRELIN_FORCE_RELAY", c.relay);
        orlith::test::StdoutCapture log;
        IcePlan plan = PlanIceServers(local, "HostSession");
        EXPECT_EQ(plan.relayOnly, c.relayOnly) << c.relay;
        EXPECT_EQ(log.Contains("BRELIN_FORCE_RELAY=1: using relay-only ICE transport policy."), c.relayOnly);
        const bool extra = c.extra && *c.extra;
        EXPECT_EQ(plan.extraServerUrl, extra ? c.extra : "");
        EXPECT_EQ(log.Contains("[INFO ] [HostSession] Adding custom ICE server from BRELIN_ICE_SERVER."), extra);
    }
}

TEST(PeerConfigTest, CandidateType) {
    const std::pair<const char*, const char*> cases[] = {
        {"a=candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host generation 0", "host"},
        {"candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host", "host"},
        {"candidate:2 1 UDP 1686052607 1.2.3.4 50000 typ srflx raddr 0.0.0.0 rport 0", "srflx"},
        {"candidate:3 1 UDP 41885439 127.0.0.1 50002 typ relay raddr 127.0.0.1 rport 50001", "relay"},
        {"candidate:4 1 UDP 1 127.0.0.1 9 typ prflx", "prflx"},
        {"candidate:5 1 UDP 1 127.0.0.1 9 typ HOST", "unknown"},
        {"candidate:6 1 UDP 1 127.0.0.1 9 typ hostx", "unknown"},
        {"candidate:7 1 UDP 1 127.0.0.1 9 host", "unknown"},
        {" typ", "unknown"},
        {"", "unknown"},
        {"x typ ", "unknown"},
    };
    for (const auto& [candidate, type] : cases) EXPECT_EQ(CandidateType(candidate), type) << candidate;
}

TEST(PeerConfigTest, SignalingEntriesBecomeDescriptions) {
    std::vector<IceServerEntry> entries = {{IceServerKind::Stun, "s", 1, "", ""},
                                           {IceServerKind::Turn, "t", 2, "u", "p"}};
    EXPECT_EQ(ToIceServerDescriptions(entries),
              (std::vector<IceServerDescription>{{false, "s", 1, "", ""}, {true, "t", 2, "u", "p"}}));
}

}  // namespace
}  // namespace brelin
