// The orlith executable as a user starts it: on a private Xvfb with its own orlith-signal in a
// loopback-only network namespace, it registers, shows its Desk ID and PIN, writes the
// invitation file, and ends cleanly on SIGTERM; without a display it ends with code 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "AppTestSupport.h"
#include "signaling/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using orlith::test::ChildProcess;
using orlith::test::ReadFile;
using orlith::test::TempDir;

// A child whose combined output is collected on a thread and can be waited on.
class Program {
public:
    ~Program() {
        child.Stop();
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        const bool ok = child.Start(argv, env, fds[1], fds[1]);
        ::close(fds[1]);
        fd_ = fds[0];
        if (!ok) return false;
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> l(m_);
                out_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
            std::lock_guard<std::mutex> l(m_);
            ended_ = true;
            cv_.notify_all();
        });
        return true;
    }
    bool WaitFor(const std::string& text, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, bound, [&] { return out_.find(text) != std::string::npos || ended_; }) &&
               out_.find(text) != std::string::npos;
    }
    std::string output() {
        std::lock_guard<std::mutex> l(m_);
        return out_;
    }

    ChildProcess child;

private:
    int fd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_;
    bool ended_ = false;
};

std::string Orlith() {
    return orlith::test::BuildDir() + "/src/app/orlith";
}

TEST(OrlithProcessTest, RegistersWritesTheInvitationAndEndsOnSigterm) {
    auto xvfbServer = brelin::apptest::StartXvfb(1280, 800);
    orlith::test::XvfbServer& xvfb = *xvfbServer;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TempDir serverDir, work, appData, runtime;
    ::chmod(runtime.path().c_str(), 0700);
    orlith::test::ServerProcess server;
    ASSERT_TRUE(server.Start({orlith::test::BuildDir() + "/src/server/orlith-signal", "--listen", "127.0.0.1:0", "--db",
                              serverDir.file("desks.db"), "--ice-server", "stun:127.0.0.1:3478"}))
        << server.output();
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string invitation = work.file("invitation.json");

    Program orlith;
    // The log file goes to the working folder: run it in one of its own.
    ASSERT_TRUE(orlith.Start({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.path(), Orlith(), "--server", url,
                              "--invitation-file", invitation},
                             {"DISPLAY=" + xvfb.display(), "LOCALAPPDATA=" + appData.path(),
                              "XDG_RUNTIME_DIR=" + runtime.path(), "QT_QPA_PLATFORM=xcb"}));
    ASSERT_TRUE(orlith.WaitFor("written to " + invitation, 60s)) << orlith.output() << server.output();

    const auto j = nlohmann::json::parse(ReadFile(invitation));
    const std::string id = j.at("deskId"), pin = j.at("pin");
    EXPECT_EQ(id.size(), 9u);
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_EQ(j.at("server"), url);
    struct stat st {};
    ASSERT_EQ(::stat(invitation.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The identity file keeps the Desk ID for the next start.
    EXPECT_EQ(ReadFile(appData.path() + "/Orlith/host_identity.txt").rfind(id + "\n", 0), 0u);

    ASSERT_EQ(::kill(orlith.child.pid(), SIGTERM), 0);
    auto status = orlith.child.Wait(60s);
    ASSERT_TRUE(status.has_value()) << orlith.output();
    ASSERT_TRUE(WIFEXITED(*status)) << orlith.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << orlith.output();
    EXPECT_FALSE(std::filesystem::exists(invitation));

    const std::string log = ReadFile(work.file("Orlith.log"));
    EXPECT_NE(log.find("[INFO ] [Brelin] === Orlith Starting ==="), std::string::npos) << log;
    EXPECT_NE(log.find("Using signaling server: " + url), std::string::npos);
    EXPECT_NE(log.find("[Brelin_Host] Registered on signaling server: ID=" + id), std::string::npos);
    EXPECT_NE(log.find("Shutting down Orlith..."), std::string::npos);
    EXPECT_NE(log.find("Orlith terminated."), std::string::npos);
    EXPECT_EQ(log.find(pin), std::string::npos) << "the PIN is in the log";
    EXPECT_EQ(orlith.output().find(pin), std::string::npos) << "the PIN is on the console";
}

TEST(OrlithProcessTest, WithoutADisplayItEndsWithCodeOne) {
    TempDir work;
    Program orlith;
    ASSERT_TRUE(orlith.Start(
        {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.path(), Orlith(), "--server", "ws://127.0.0.1:9/"},
        {"DISPLAY=", "QT_QPA_PLATFORM=", "WAYLAND_DISPLAY="}));
    auto status = orlith.child.Wait(60s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << orlith.output();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_TRUE(orlith.WaitFor("Failed to create main window.", 10s)) << orlith.output();
}

}  // namespace
