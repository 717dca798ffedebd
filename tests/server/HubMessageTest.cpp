#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "server/HubMessage.h"

namespace brelin::server {
namespace {

using json = nlohmann::json;

// What the full JSON parser makes of text, as the hub reads it (nothing when it is not a JSON
// object with a string "type").
std::optional<HubMessage> Reference(const std::string& text) {
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("type") || !m["type"].is_string()) return std::nullopt;
    HubMessage out;
    out.type = m["type"];
    auto take = [&](const char* key, std::optional<std::string>& slot) {
        if (m.contains(key) && m[key].is_string()) slot = m[key].get<std::string>();
    };
    take("id", out.id);
    take("pin", out.pin);
    take("token", out.token);
    take("reason", out.reason);
    take("sdp", out.sdp);
    take("candidate", out.candidate);
    take("mid", out.mid);
    take("viewerSessionId", out.viewerSessionId);
    return out;
}

bool Same(const HubMessage& a, const HubMessage& b) {
    return a.type == b.type && a.id == b.id && a.pin == b.pin && a.token == b.token && a.reason == b.reason &&
           a.sdp == b.sdp && a.candidate == b.candidate && a.mid == b.mid && a.viewerSessionId == b.viewerSessionId;
}

TEST(HubMessageTest, TheScannerAgreesWithTheFullParserOrStepsAside) {
    const std::vector<std::string> cases = {
        R"({"type":"candidate","candidate":"candidate:1 1 UDP 2122260223 192.168.1.20 50000 typ host","mid":"0"})",
        R"( { "type" : "answer" , "sdp" : "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n" } )",
        R"({"type":"offer","sdp":"a\"b\\c\/d\b\f\n\r\t"})",
        R"({"type":"x","sdp":"first","sdp":"second"})",
        R"({"type":"x","extra":"ignored"})",
        R"({"type":"x","extra":1})",
        R"({"type":"x","sdp":1})",
        R"({"type":"x","sdp":"\u00e9"})",
        "{\"type\":\"x\",\"sdp\":\"caf\xc3\xa9\"}",
        "{\"type\":\"x\",\"sdp\":\"bad \xff\"}",
        "{\"type\":\"x\",\"sdp\":\"raw\ttab\"}",
        R"({"type":"x",})",
        R"({"type":"x"} trailing)",
        R"({"type":"x"}   )",
        R"({})",
        R"({"sdp":"no type"})",
        R"([1,2])",
        R"("text")",
        R"({"type":7})",
        R"({"type":"a""pin":"1"})",
        R"({"type":"x","pin":"1)",
        "",
        "{",
    };
    for (const auto& text : cases) {
        HubMessage scanned;
        const auto reference = Reference(text);
        if (detail::ScanFlatAscii(text, scanned)) {
            ASSERT_TRUE(reference.has_value()) << text;
            EXPECT_TRUE(Same(scanned, *reference)) << text;
        }
        HubMessage parsed;
        std::string error;
        const bool ok = ParseHubMessage(text, parsed, error);
        if (reference) {
            // The full parser also refuses non-string values of known keys.
            json m = json::parse(text);
            bool typed = true;
            for (const char* key : {"id", "pin", "token", "reason", "sdp", "candidate", "mid", "viewerSessionId"}) {
                if (m.contains(key) && !m[key].is_string()) typed = false;
            }
            EXPECT_EQ(ok, typed) << text;
            if (ok) {
                EXPECT_TRUE(Same(parsed, *reference)) << text;
            }
        } else {
            EXPECT_FALSE(ok) << text;
            EXPECT_EQ(error.rfind("Malformed message: ", 0), 0u) << text;
        }
    }
}

TEST(HubMessageTest, RandomFlatObjectsReadTheSameBothWays) {
    std::mt19937 rng(20);
    const std::vector<std::string> keys = {"type", "sdp", "candidate", "mid", "pin", "odd"};
    const std::string alphabet = "ab \"\\/\b\f\n\r\t:,{}\x01\x7f";
    for (int round = 0; round < 5000; ++round) {
        json m = json::object();
        m["type"] = "t";
        const int fields = static_cast<int>(rng() % 5);
        for (int f = 0; f < fields; ++f) {
            std::string value;
            for (size_t n = rng() % 12; n > 0; --n) value += alphabet[rng() % alphabet.size()];
            m[keys[rng() % keys.size()]] = value;
        }
        const std::string text = m.dump(rng() % 2 ? -1 : 1);
        HubMessage scanned;
        if (!detail::ScanFlatAscii(text, scanned)) continue;  // \u escapes of control characters
        EXPECT_TRUE(Same(scanned, *Reference(text))) << text;
    }
}

TEST(HubMessageTest, StringsAreWrittenAsTheJsonLibraryWritesThem) {
    for (std::string s :
         {std::string("plain"), std::string("quote \" backslash \\ slash /"), std::string("\b\f\n\r\t\x01\x1f\x7f"),
          std::string("caf\xc3\xa9 \xe2\x82\xac"), std::string("nul\0inside", 10), std::string()}) {
        std::string out;
        AppendJsonString(out, s);
        EXPECT_EQ(out, json(s).dump()) << s;
    }
}

}  // namespace
}  // namespace brelin::server
