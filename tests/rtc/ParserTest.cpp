// Parsers of outside input in the WebRTC layer: candidates, descriptions, ICE server URLs, DCEP.

#include <gtest/gtest.h>

#include "rtc/Dcep.h"
#include "rtc/rtc.h"

namespace orlith::test {
namespace {

namespace rtc = brelin::rtc;
using namespace std::chrono_literals;

TEST(Candidate, AcceptsBrowserAndAttributeForms) {
    rtc::Candidate a(
        "candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0 "
        "generation 0 ufrag sXkG network-cost 999",
        "0");
    EXPECT_EQ(a.type(), rtc::Candidate::Type::ServerReflexive);
    EXPECT_EQ(a.address(), "203.0.113.7");
    EXPECT_EQ(a.port(), 46154);
    EXPECT_EQ(a.mid(), "0");
    rtc::Candidate b("a=candidate:1 1 UDP 2015363327 127.0.0.1 55643 typ host\r\n");
    EXPECT_EQ(b.candidate(), "candidate:1 1 UDP 2015363327 127.0.0.1 55643 typ host");
    EXPECT_EQ(std::string(b), "a=candidate:1 1 UDP 2015363327 127.0.0.1 55643 typ host");
    EXPECT_EQ(b.typeString(), "host");
    EXPECT_TRUE(rtc::Candidate("candidate:1 1 udp 1 6f1c.local 9 typ host").isMdns());
    EXPECT_EQ(rtc::Candidate("candidate:1 1 tcp 1 10.0.0.1 9 typ host tcptype active").transportType(),
              rtc::Candidate::TransportType::TcpActive);
}

TEST(Candidate, RejectsMalformedText) {
    for (const char* bad : {"", "candidate:", "candidate:1 1 udp 1 127.0.0.1 9 typ", "candidate:1 0 udp 1 h 9 typ host",
                            "candidate:1 1 udp -1 h 9 typ host", "candidate:1 1 udp 1 h 0 typ host",
                            "candidate:1 1 udp 1 h 70000 typ host", "candidate:1 1 udp 1 h 9 type host",
                            "candidate:1 1 udp 1 h 9 typ relayed", "candidate:1 1 udp 1 h 9 typ host raddr",
                            "candidate:1 1 quic 1 h 9 typ host", "xcandidate:1 1 udp 1 h 9 typ host"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(rtc::Candidate{bad}, std::invalid_argument);
    }
}

// The SDP dialects peers send: a browser's, aiortc 1.4's older sctpmap form with a session-level
// fingerprint, and one with max-message-size left out.
TEST(Description, ReadsTheDialectsOfPeers) {
    const std::string browser =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
        "a=candidate:1 1 udp 2113937151 127.0.0.1 51000 typ host generation 0\r\n"
        "a=candidate:garbage\r\n"
        "a=ice-ufrag:Yc2G\r\na=ice-pwd:jnOmBCv4LN9sSdSh2u7bGq0m\r\na=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 "
        "8e:3f:bc:09:71:2a:8f:0d:f1:2c:57:6a:4b:c0:52:f7:0c:c3:61:45:dc:90:2f:10:57:6c:a1:de:46:93:a2:1c\r\n"
        "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    rtc::Description b(browser, "offer");
    EXPECT_EQ(b.type(), rtc::Description::Type::Offer);
    EXPECT_EQ(b.typeString(), "offer");
    EXPECT_EQ(*b.iceUfrag(), "Yc2G");
    ASSERT_EQ(b.fingerprints().size(), 1u);
    EXPECT_EQ(b.fingerprints()[0].value.substr(0, 5), "8E:3F");
    EXPECT_EQ(b.role(), rtc::Description::Role::ActPass);
    EXPECT_EQ(b.sctpPort(), 5000);
    EXPECT_EQ(b.maxMessageSize(), 262144u);
    EXPECT_FALSE(b.legacySctpmap());
    EXPECT_EQ(b.candidates().size(), 1u);  // the garbage one is skipped
    EXPECT_TRUE(b.iceTrickle());

    const std::string aiortc =
        "v=0\r\no=- 3893 3893 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=msid-semantic:WMS *\r\n"
        "a=fingerprint:sha-256 "
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
        "m=application 51234 DTLS/SCTP 5000\r\nc=IN IP4 127.0.0.1\r\na=mid:0\r\na=sctpmap:5000 webrtc-datachannel "
        "65535\r\n"
        "a=candidate:a1 1 udp 2130706431 127.0.0.1 51234 typ host\r\na=end-of-candidates\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\na=setup:active\r\n";
    rtc::Description a(aiortc, "answer");
    EXPECT_TRUE(a.legacySctpmap());
    EXPECT_EQ(a.sctpPort(), 5000);
    EXPECT_FALSE(a.maxMessageSize());
    EXPECT_EQ(a.role(), rtc::Description::Role::Active);
    EXPECT_EQ(a.fingerprints().size(), 1u);
    EXPECT_TRUE(a.endOfCandidates());
    // An answer to it keeps its form.
    rtc::Description::LocalParams p;
    p.type = rtc::Description::Type::Answer;
    p.iceUfrag = "u";
    p.icePwd = "p";
    p.fingerprint = a.fingerprints()[0];
    p.legacySctpmap = true;
    std::string out = rtc::Description::Local(p).generateSdp();
    EXPECT_NE(out.find("m=application 9 DTLS/SCTP 5000"), std::string::npos) << out;
    EXPECT_NE(out.find("a=sctpmap:5000 webrtc-datachannel"), std::string::npos) << out;
    // And what it writes reads back the same.
    rtc::Description again(out, "answer");
    EXPECT_EQ(again.fingerprints()[0].value, a.fingerprints()[0].value);
    EXPECT_TRUE(again.legacySctpmap());
}

TEST(Description, RejectsTextThatIsNotSdp) {
    EXPECT_THROW(rtc::Description("", "offer"), std::invalid_argument);
    EXPECT_THROW(rtc::Description("hello\r\nworld\r\n", "offer"), std::invalid_argument);
    EXPECT_THROW(rtc::Description("v=0\r\ns=-\r\n", "offer"), std::invalid_argument);  // no media
    // Malformed fingerprints and credentials are dropped, so applying the description fails later.
    rtc::Description d(
        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 zz:11\r\n"
        "a=ice-ufrag:bad ufrag with spaces\r\n",
        "offer");
    EXPECT_TRUE(d.fingerprints().empty());
    EXPECT_EQ(rtc::Description::StringToType("Answer"), rtc::Description::Type::Answer);
    EXPECT_EQ(rtc::Description::StringToType("nonsense"), rtc::Description::Type::Unspec);
}

namespace {

// A minimal data-channel offer with one rejected audio section before it; extra lines go to
// the end of the application section.
std::string Offer(
    const std::string& audioMid = "audio0", const std::string& extra = "",
    const std::string& fingerprint =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF") {
    return "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:" +
           audioMid +
           "\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
           "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
           "a=fingerprint:sha-256 " +
           fingerprint + "\r\na=setup:actpass\r\na=sctp-port:5000\r\n" + extra;
}

}  // namespace

// Values of the offer travel into the answer (the rejected sections' mids): a line with a
// control character, or a mid that is not a token, makes the whole description unusable.
TEST(Description, ControlCharactersAndBadMidsAreRejected) {
    struct Case {
        const char* what;
        std::string sdp;
        bool valid;
    } cases[] = {
        {"plain", Offer(), true},
        {"tab inside a value", Offer("audio0", "a=x-note:a\tb\r\n"), true},
        {"bare CR in a rejected section's mid", Offer("a\rm=application 0 x"), false},
        {"bare CR in the application's mid", Offer("audio0", "a=mid:0\rx\r\n"), false},
        {"NUL in the ICE password", Offer("audio0", std::string("a=ice-pwd:abcdefgh\0ijklmnop\r\n", 29)), false},
        {"escape in a candidate", Offer("audio0", "a=candidate:1 1 udp 1 127.0.0.1 9 typ host\x1b[2J\r\n"), false},
        {"DEL in an attribute", Offer("audio0", "a=x-note:\x7f\r\n"), false},
        {"space inside a mid", Offer("audio 0"), false},
        {"empty mid", Offer(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.valid) {
            rtc::Description d(c.sdp, "offer");
            ASSERT_EQ(d.otherMedia().size(), 1u);
            EXPECT_EQ(d.otherMedia()[0].mid, "audio0");
        } else {
            EXPECT_THROW(rtc::Description(c.sdp, "offer"), std::invalid_argument);
        }
    }
    // What an answer repeats of a good offer is still exact.
    rtc::Description offer(Offer(), "offer");
    rtc::Description::LocalParams p;
    p.type = rtc::Description::Type::Answer;
    p.iceUfrag = "u";
    p.icePwd = "p";
    p.fingerprint = offer.fingerprints()[0];
    p.rejected = offer.otherMedia();
    std::string answer = rtc::Description::Local(p).generateSdp();
    EXPECT_NE(answer.find("\r\na=mid:audio0\r\n"), std::string::npos) << answer;
}

TEST(Description, LongestTextAcceptedIs64KiB) {
    const std::string base = Offer();
    auto padded = [&](size_t total) {
        std::string pad = "a=x-pad:";
        pad += std::string(total - base.size() - pad.size() - 2, 'p');
        return base + pad + "\r\n";
    };
    EXPECT_EQ(rtc::Description::kMaxSdpSize, 65536u);
    ASSERT_EQ(padded(65536).size(), 65536u);
    EXPECT_NO_THROW(rtc::Description(padded(65536), "offer"));
    EXPECT_THROW(rtc::Description(padded(65537), "offer"), std::invalid_argument);
}

// A fingerprint must have exactly its digest's length: one pair more or less, a trailing colon or
// a stray ":xx" gives no fingerprint (the connection then fails), never a shortened compare.
TEST(Description, FingerprintsOfAnyOtherLengthAreDropped) {
    const std::string pairs31 =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE";
    const std::string pairs32 = pairs31 + ":FF";
    const std::string sha1 = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
    struct Case {
        const char* what;
        std::string algorithm, value;
        bool valid;
    } cases[] = {
        {"sha-256 of 32 bytes", "sha-256", pairs32, true},
        {"sha-256 lower case", "SHA-256",
         "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:"
         "99:aa:bb:cc:dd:ee:ff",
         true},
        {"sha-256 of 33 bytes", "sha-256", pairs32 + ":AB", false},
        {"sha-256 of 31 bytes", "sha-256", pairs31, false},
        {"sha-256 with a trailing colon", "sha-256", pairs32 + ":", false},
        {"sha-256 with a trailing :x", "sha-256", pairs32 + ":A", false},
        {"sha-256 with one odd digit", "sha-256", pairs31 + ":F", false},
        {"sha-1 of 20 bytes", "sha-1", sha1, true},
        {"sha-1 of 21 bytes", "sha-1", sha1 + ":44", false},
        {"sha-1 value under sha-256", "sha-256", sha1, false},
        {"unknown algorithm", "md5", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sdp = Offer();
        auto at = sdp.find("a=fingerprint:");
        auto end = sdp.find("\r\n", at);
        sdp.replace(at, end - at, "a=fingerprint:" + c.algorithm + " " + c.value);
        rtc::Description d(sdp, "offer");
        EXPECT_EQ(d.fingerprints().size(), c.valid ? 1u : 0u);
    }
}

TEST(IceServer, ParsesUrls) {
    struct Case {
        const char* url;
        rtc::IceServer::Type type;
        const char* host;
        uint16_t port;
        const char* user;
        const char* pass;
        rtc::IceServer::RelayType relay;
    };
    using T = rtc::IceServer::Type;
    using R = rtc::IceServer::RelayType;
    for (const Case& c : std::vector<Case>{
             {"stun:stun.example.org", T::Stun, "stun.example.org", 3478, "", "", R::TurnUdp},
             {"stun:127.0.0.1:19302", T::Stun, "127.0.0.1", 19302, "", "", R::TurnUdp},
             {"turn:user:pa%40ss@turn.example.org:3479?transport=udp", T::Turn, "turn.example.org", 3479, "user",
              "pa@ss", R::TurnUdp},
             {"turn:u:p@[::1]:5000?transport=tcp", T::Turn, "::1", 5000, "u", "p", R::TurnTcp},
             {"turns:u:p@relay.example.org", T::Turn, "relay.example.org", 5349, "u", "p", R::TurnTls},
         }) {
        SCOPED_TRACE(c.url);
        rtc::IceServer s(c.url);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.hostname, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.username, c.user);
        EXPECT_EQ(s.password, c.pass);
        if (c.type == T::Turn) {
            EXPECT_EQ(s.relayType, c.relay);
        }
    }
    for (const char* bad :
         {"", "http://x", "stun:", "stun:host:0", "stun:host:70000", "stun:host:12ab", "turn:user@host",
          "turn:u:p@host?transport=sctp", "stun:ho st", "stun:[::1", "stun:u:p@host", "turn:u:p@host:%zz"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(rtc::IceServer{std::string(bad)}, std::invalid_argument);
    }
}

rtc::binary Hex(const std::string& h) {
    rtc::binary b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<std::byte>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

TEST(Dcep, ParsesAndBuildsMessages) {
    namespace dcep = rtc::dcep;
    auto p =
        dcep::Parse(Hex("0382000000000096000500006"
                        "26f677573"));
    ASSERT_EQ(p.kind, dcep::Parsed::Kind::Open);
    EXPECT_EQ(p.open.label, "bogus");
    EXPECT_EQ(p.open.channelType, 0x82);
    auto r = dcep::ToReliability(p.open.channelType, p.open.reliabilityParameter);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->unordered);
    EXPECT_EQ(r->maxPacketLifeTime, 150ms);
    EXPECT_EQ(dcep::Parse(Hex("02")).kind, dcep::Parsed::Kind::Ack);
    for (const char* bad : {"", "05", "03", "0300000000000000", "038200000000009600ff0000626f677573"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(dcep::Parse(Hex(bad)).kind, dcep::Parsed::Kind::Invalid);
    }
    // The label fits but the protocol runs past the end, by one byte or by all of it.
    struct Case {
        const char* what;
        const char* hex;
        bool valid;
    } opens[] = {
        {"label and protocol fit exactly", "038200000000009600050002626f6775737870", true},
        {"protocol one byte short", "038200000000009600050002626f67757378", false},
        {"protocol missing", "038200000000009600050001626f677573", false},
        {"protocol length 0xffff", "03820000000000960005ffff626f6775737870", false},
        {"label one byte short", "038200000000009600060000626f677573", false},
    };
    for (const auto& c : opens) {
        SCOPED_TRACE(c.what);
        auto parsed = dcep::Parse(Hex(c.hex));
        EXPECT_EQ(parsed.kind, c.valid ? dcep::Parsed::Kind::Open : dcep::Parsed::Kind::Invalid);
        if (c.valid) {
            EXPECT_EQ(parsed.open.label, "bogus");
            EXPECT_EQ(parsed.open.protocol, "xp");
        }
    }
    EXPECT_FALSE(dcep::ToReliability(0x07, 0));
    EXPECT_FALSE(dcep::ToReliability(0x83, 0));
    // What we build reads back.
    rtc::Reliability pointer;
    pointer.unordered = true;
    pointer.maxRetransmits = 0;
    auto built = dcep::Parse(dcep::BuildOpen(dcep::FromReliability(pointer, "pointer", "proto")));
    ASSERT_EQ(built.kind, dcep::Parsed::Kind::Open);
    EXPECT_EQ(built.open.label, "pointer");
    EXPECT_EQ(built.open.protocol, "proto");
    auto back = dcep::ToReliability(built.open.channelType, built.open.reliabilityParameter);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->unordered);
    EXPECT_EQ(back->maxRetransmits, 0u);
}

}  // namespace
}  // namespace orlith::test
