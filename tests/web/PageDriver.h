#pragma once

// The page in headless Chromium, driven over its DevTools protocol through page_driver.py, and
// the helpers the browser viewer's session tests share.

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "rtc/ScriptPeer.h"
#include "support/TestSupport.h"

namespace orlith::test {

using namespace std::chrono_literals;

// The page driven through page_driver.py.
class Page {
public:
    using Json = ScriptPeer::Json;

    explicit Page(const TempDir& dir)
        : peer_({"/usr/bin/python3", SourceDir() + "/tests/web/page_driver.py", "{port}", dir.file("profile"),
                 dir.file("chromium.log")},
                {}, dir.file("driver.log")) {}

    bool Ready(std::string& error) {
        if (!peer_.error().empty()) {
            error = peer_.error();
            return false;
        }
        if (!peer_.waitFor(
                [](const Json& m) { return m.value("type", "") == "ready" || m.value("type", "") == "fatal"; }, 60s)) {
            error = "the page driver did not start: " + peer_.log();
            return false;
        }
        for (const auto& m : peer_.received())
            if (m.value("type", "") == "fatal") {
                error = m.value("text", "");
                return false;
            }
        return true;
    }

    // Sends a command and waits for its result; the value, or a "fatal" failure of the test.
    Json Run(Json cmd, std::chrono::milliseconds bound = 60s) {
        const int id = ++nextId_;
        cmd["id"] = id;
        peer_.send(cmd);
        Json result;
        bool got = peer_.waitFor(
            [&](const Json& m) {
                if (m.value("type", "") != "result" || m.value("id", 0) != id) return false;
                result = m;
                return true;
            },
            bound);
        if (!got) {
            ADD_FAILURE() << "no answer to " << cmd.dump() << "\n" << Console();
            return nullptr;
        }
        if (result.contains("error")) {
            ADD_FAILURE() << cmd.dump() << " failed: " << result["error"].get<std::string>() << "\n" << Console();
            return nullptr;
        }
        return result.value("value", Json());
    }
    Json Eval(const std::string& expr, std::chrono::milliseconds bound = 60s) {
        return Run({{"cmd", "eval"}, {"expr", expr}}, bound);
    }
    // Polls an expression until it is true (each evaluation is a round trip, no sleeping).
    bool WaitTrue(const std::string& expr, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            Json v = Eval("new Promise(r => setTimeout(() => r(!!(" + expr + ")), 50))");
            if (v.is_boolean() && v.get<bool>()) return true;
            if (v.is_null()) return false;
        }
        return false;
    }

    std::string Console() {
        std::string out;
        for (const auto& m : peer_.received())
            if (m.value("type", "") == "console") out += m.value("text", "") + "\n";
        return out;
    }

private:
    ScriptPeer peer_;
    int nextId_ = 0;
};

inline std::vector<uint8_t> Base64Decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<int> map(256, -1);
    for (size_t i = 0; i < chars.size(); ++i) map[static_cast<uint8_t>(chars[i])] = static_cast<int>(i);
    std::vector<uint8_t> out;
    out.reserve(in.size() * 3 / 4);
    int val = 0, bits = -8;
    for (char c : in) {
        int d = map[static_cast<uint8_t>(c)];
        if (d < 0) continue;
        val = (val << 6) + d;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<uint8_t>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// 5 % random loss on every UDP packet of this network namespace (both directions pass "output"
// on loopback) while it lives. Needs root inside the namespace.
class LossRule {
public:
    LossRule() = default;
    LossRule(const LossRule&) = delete;
    LossRule& operator=(const LossRule&) = delete;
    ~LossRule() {
        if (installed_) Nft("delete table inet pageloss");
    }
    bool Install(std::string& error) {
        if (!Nft("add table inet pageloss; add chain inet pageloss out { type filter hook output priority 0; }; "
                 "flush chain inet pageloss out; "
                 "add rule inet pageloss out meta l4proto udp numgen random mod 100 < 5 drop")) {
            error = "nft could not install the loss rule";
            return false;
        }
        installed_ = true;
        return true;
    }

private:
    static bool Nft(const std::string& script) {
        ChildProcess nft;
        if (!nft.Start({"nft", script})) return false;
        auto status = nft.Wait(20s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
    bool installed_ = false;
};

inline ScriptPeer::Json Snapshot(Page& page) {
    return page.Eval("orlith.snapshotBase64()", 120s);
}

}  // namespace orlith::test
