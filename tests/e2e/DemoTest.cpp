// `make demo` as a test: orlith-demo runs its whole chain (signaling server, both roles, peer
// connection, one picture through the cell codec and the renderer) and must say it arrived intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Runs the program to its end (or the bound) and returns everything it printed.
std::string RunToEnd(orlith::test::ChildProcess& child, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, std::chrono::milliseconds bound) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const bool started = child.Start(argv, env, fds[1], fds[1]);
    ::close(fds[1]);
    std::string out = started ? "" : "cannot start " + argv[0];
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (started) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            out += "\n(no end of output within the bound)";
            break;
        }
        char buf[4096];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    return out;
}

TEST(DemoTest, CarriesOnePictureFromHostToViewerPixelExact) {
    orlith::test::ChildProcess demo;
    // Without a display the host sends a corpus image or its synthetic desktop, as `make demo` does
    // on a machine without X.
    const std::string output = RunToEnd(demo, {orlith::test::BuildDir() + "/tools/orlith-demo"}, {"DISPLAY="}, 90s);
    auto status = demo.Wait(30s);
    ASSERT_TRUE(status.has_value()) << "orlith-demo did not end\n" << output;
    ASSERT_TRUE(WIFEXITED(*status)) << output;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
    EXPECT_NE(output.find("\n  pixel-exact: yes\n"), std::string::npos) << output;
    // Every step ran, through to the disconnect and the stopped server.
    EXPECT_NE(output.find("orlith-signal stopped (exit 0)"), std::string::npos) << output;
    EXPECT_NE(output.find("PIN: ******"), std::string::npos) << output;
}

}  // namespace
