#include "E2eRig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace orlith::e2e {

bool PollUntil(const std::function<bool()>& check, milliseconds bound, milliseconds interval) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        if (check()) return true;
        if (Clock::now() >= deadline) return false;
        ::poll(nullptr, 0, static_cast<int>(interval.count()));
    }
}

bool PrivateTmp(std::string& error) {
    if (::unshare(CLONE_NEWNS) != 0) {
        error = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    // A checkout, build or corpus under /tmp must stay visible through the new /tmp: each is held
    // open before the tmpfs hides it and bound back at its own path afterwards.
    std::vector<std::string> keep;
    for (const std::string& dir : {test::SourceDir(), test::BuildDir(), test::CorpusDir().value_or("")}) {
        if (dir.rfind("/tmp/", 0) != 0) continue;
        const auto covered = [&](const std::string& k) { return dir == k || dir.rfind(k + "/", 0) == 0; };
        if (std::none_of(keep.begin(), keep.end(), covered)) keep.push_back(dir);
    }
    std::vector<int> held;
    for (const auto& dir : keep) held.push_back(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto closeHeld = [&] {
        for (int fd : held)
            if (fd >= 0) ::close(fd);
    };
    // Mounts made here stay here.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        error = std::string("mount: ") + std::strerror(errno);
        closeHeld();
        return false;
    }
    for (size_t i = 0; i < keep.size(); ++i) {
        std::error_code ec;
        std::filesystem::create_directories(keep[i], ec);
        const std::string from = "/proc/self/fd/" + std::to_string(held[i]);
        if (held[i] < 0 || ec || ::mount(from.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            error = "cannot keep " + keep[i] +
                    " visible under the private /tmp: " + (ec ? ec.message() : std::string(std::strerror(errno)));
            closeHeld();
            return false;
        }
    }
    closeHeld();
    // X servers compile their keymaps into files named after the display number there, and the
    // display numbers are this test's own now.
    struct stat st {};
    if (::stat("/var/lib/xkb", &st) == 0 && S_ISDIR(st.st_mode) &&
        ::mount("tmpfs", "/var/lib/xkb", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        error = std::string("mount on /var/lib/xkb: ") + std::strerror(errno);
        return false;
    }
    ::unsetenv("TMPDIR");
    return true;
}

std::string OrlithPath() {
    return test::BuildDir() + "/src/app/orlith";
}
std::string SignalPath() {
    return test::BuildDir() + "/src/server/orlith-signal";
}
std::string BenchScenePath() {
    return test::BuildDir() + "/tools/orlith-bench-scene";
}

// ---------------------------------------------------------------------------------------------
// Program

Program::~Program() {
    Stop();
}

bool Program::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    // Close-on-exec, so that no other child holds the write end and the reader sees the end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const bool ok = child_.Start(argv, env, fds[1], fds[1]);
    ::close(fds[1]);
    fd_ = fds[0];
    if (!ok) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    reader_ = std::thread([this] { Reader(); });
    return true;
}

void Program::Reader() {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> l(m_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> l(m_);
    ended_ = true;
    cv_.notify_all();
}

namespace {

size_t Occurrences(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::optional<std::string> LineWith(const std::string& text, const std::string& needle) {
    const size_t at = text.find(needle);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    const size_t begin = text.rfind('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

}  // namespace

bool Program::WaitFor(const std::string& text, milliseconds bound, size_t times) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, bound, [&] { return Occurrences(out_, text) >= times || ended_; });
    return Occurrences(out_, text) >= times;
}

size_t Program::Count(const std::string& text) {
    std::lock_guard<std::mutex> l(m_);
    return Occurrences(out_, text);
}

std::optional<std::string> Program::WaitForLine(const std::string& text, milliseconds bound) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, bound, [&] { return LineWith(out_, text).has_value() || ended_; });
    return LineWith(out_, text);
}

std::string Program::output() {
    std::lock_guard<std::mutex> l(m_);
    return out_;
}

std::optional<int> Program::Terminate(milliseconds bound) {
    if (!child_.running()) return std::nullopt;
    ::kill(child_.pid(), SIGTERM);
    return child_.Wait(bound);
}

void Program::Stop() {
    child_.Stop();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RunCommand(const std::vector<std::string>& argv, std::string* output, milliseconds bound) {
    Program p;
    if (!p.Start(argv)) {
        if (output) *output = "cannot start " + argv[0];
        return false;
    }
    const std::optional<int> status = p.Wait(bound);
    p.Stop();
    if (output) *output = p.output();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// ---------------------------------------------------------------------------------------------
// Network namespaces

bool NetNamespace::Create(std::string& error) {
    if (!holder_.Start({"unshare", "--net", "sh", "-c", "ip link set lo up && echo ready && exec sleep 100000"})) {
        error = "cannot start unshare";
        return false;
    }
    if (!holder_.WaitFor("ready", milliseconds(20000))) {
        error = "the namespace holder did not start: " + holder_.output();
        return false;
    }
    return true;
}

std::string NetNamespace::nsPath() const {
    return "/proc/" + std::to_string(holder_.pid()) + "/ns/net";
}

std::vector<std::string> NetNamespace::Enter() const {
    return {"nsenter", "--net=" + nsPath(), "--"};
}

bool NetNamespace::Run(const std::vector<std::string>& argv, std::string& error) const {
    std::vector<std::string> full = Enter();
    full.insert(full.end(), argv.begin(), argv.end());
    std::string out;
    if (RunCommand(full, &out)) return true;
    error = "failed in the namespace:";
    for (const auto& a : argv) error += " " + a;
    error += ": " + out;
    return false;
}

namespace {
// A link reports its carrier a moment after both ends are up; programs started before that see
// no address on it (ICE gathers only running interfaces).
bool WaitForCarrier(std::vector<std::string> prefix, const std::string& name, std::string& error) {
    prefix.insert(prefix.end(), {"ip", "-o", "link", "show", "dev", name});
    std::string out;
    if (PollUntil(
            [&] {
                return RunCommand(prefix, &out) && out.find("NO-CARRIER") == std::string::npos &&
                       out.find("state UP") != std::string::npos;
            },
            milliseconds(20000)))
        return true;
    error = name + " did not come up: " + out;
    return false;
}

bool RunHere(const std::vector<std::string>& argv, std::string& error) {
    std::string out;
    if (RunCommand(argv, &out)) return true;
    error = "failed:";
    for (const auto& a : argv) error += " " + a;
    error += ": " + out;
    return false;
}
}  // namespace

bool ConnectNamespaces(const NetNamespace& other, const std::string& hereName, const std::string& here,
                       const std::string& thereName, const std::string& there, std::string& error) {
    return RunHere({"ip", "link", "add", hereName, "type", "veth", "peer", "name", thereName, "netns",
                    std::to_string(other.pid())},
                   error) &&
           RunHere({"ip", "addr", "add", here, "dev", hereName}, error) &&
           RunHere({"ip", "link", "set", hereName, "up"}, error) &&
           other.Run({"ip", "addr", "add", there, "dev", thereName}, error) &&
           other.Run({"ip", "link", "set", thereName, "up"}, error) && WaitForCarrier({}, hereName, error) &&
           WaitForCarrier(other.Enter(), thereName, error);
}

bool AddRandomLoss(const NetNamespace& ns, const std::string& interfaceName, int percent, std::string& error) {
    const std::string p = std::to_string(percent);
    return ns.Run({"nft", "add table inet orlith_loss"}, error) &&
           ns.Run({"nft", "add chain inet orlith_loss in { type filter hook input priority 0 ; }"}, error) &&
           ns.Run({"nft", "add chain inet orlith_loss out { type filter hook output priority 0 ; }"}, error) &&
           ns.Run({"nft", "add rule inet orlith_loss in iifname \"" + interfaceName + "\" numgen random mod 100 < " +
                              p + " counter drop"},
                  error) &&
           ns.Run({"nft", "add rule inet orlith_loss out oifname \"" + interfaceName + "\" numgen random mod 100 < " +
                              p + " counter drop"},
                  error);
}

// ---------------------------------------------------------------------------------------------
// LoopbackForwarder

LoopbackForwarder::~LoopbackForwarder() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool LoopbackForwarder::Start(const NetNamespace& from, uint16_t target, std::string& error) {
    target_ = target;
    const int nsFd = ::open(from.nsPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
        error = "cannot open " + from.nsPath();
        return false;
    }
    // A socket belongs to the namespace it was made in: make the listening one on a thread that
    // enters the other namespace (setns changes only the calling thread), and connect from here.
    std::thread maker([&] {
        if (::setns(nsFd, CLONE_NEWNET) != 0) {
            error = std::string("setns: ") + std::strerror(errno);
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            error = std::string("listen in the namespace: ") + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return;
        }
        listenFd_ = fd;
        port_ = ntohs(a.sin_port);
    });
    maker.join();
    ::close(nsFd);
    if (listenFd_ < 0) return false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void LoopbackForwarder::Run() {
    struct Pair {
        int a, b;
    };
    std::vector<Pair> pairs;
    std::vector<char> buf(65536);
    auto closePair = [](Pair& p) {
        ::close(p.a);
        ::close(p.b);
        p.a = p.b = -1;
    };
    for (;;) {
        std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.a, POLLIN, 0});
            fds.push_back({p.b, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        // A pair accepted below has no poll entry yet: it waits for the next round.
        const size_t polled = pairs.size();
        if (fds[1].revents & POLLIN) {
            const int in = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in >= 0) {
                const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(target_);
                if (out >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    pairs.push_back({in, out});
                } else {
                    ::close(in);
                    if (out >= 0) ::close(out);
                }
            }
        }
        for (size_t i = 0; i < polled; ++i) {
            Pair& p = pairs[i];
            for (int side = 0; side < 2 && p.a >= 0; ++side) {
                const pollfd& f = fds[2 + 2 * i + side];
                if (!f.revents) continue;
                const int from = side == 0 ? p.a : p.b, to = side == 0 ? p.b : p.a;
                const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
                bool ok = n > 0;
                for (ssize_t done = 0; ok && done < n;) {
                    const ssize_t w = ::send(to, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) ok = false;
                    done += w;
                }
                if (!ok) closePair(p);
            }
        }
        std::erase_if(pairs, [](const Pair& p) { return p.a < 0; });
    }
    for (Pair& p : pairs) closePair(p);
}

// ---------------------------------------------------------------------------------------------
// Servers

bool SignalServer::Start(uint16_t port, std::vector<std::string> extraArgs) {
    extraArgs_ = std::move(extraArgs);
    program_ = std::make_unique<Program>();
    std::vector<std::string> argv = {SignalPath(), "--listen", "127.0.0.1:" + std::to_string(port), "--db",
                                     dir_.file("desks.db")};
    argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
    if (!program_->Start(argv)) return false;
    const std::string marker = "listening on 127.0.0.1:";
    auto line = program_->WaitForLine(marker, milliseconds(20000));
    if (!line) return false;
    port_ = static_cast<uint16_t>(std::stoi(line->substr(line->find(marker) + marker.size())));
    return port_ != 0;
}

void SignalServer::Stop() {
    if (program_) program_->Stop();
}

bool SignalServer::Restart() {
    const uint16_t port = port_;
    Stop();
    return Start(port, extraArgs_);
}

std::string SignalServer::output() {
    return program_ ? program_->output() : std::string();
}

namespace {

// One STUN binding request to 127.0.0.1:port; true when a binding response comes back.
bool StunAnswers(uint16_t port, milliseconds wait) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::mt19937 rng(std::random_device{}());
    for (int i = 8; i < 20; ++i) request[i] = static_cast<uint8_t>(rng());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool answered = false;
    if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == sizeof request) {
        pollfd p{fd, POLLIN, 0};
        uint8_t reply[512];
        if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            answered = n >= 20 && reply[0] == 0x01 && reply[1] == 0x01 && std::memcmp(reply + 8, request + 8, 12) == 0;
        }
    }
    ::close(fd);
    return answered;
}

}  // namespace

bool TurnServer::Start(const std::string& secret, std::string& error) {
    const std::vector<std::string> argv = {"turnserver",
                                           "-n",
                                           "--listening-ip=127.0.0.1",
                                           "--relay-ip=127.0.0.1",
                                           "--listening-port=" + std::to_string(port_),
                                           "--min-port=49152",
                                           "--max-port=49407",
                                           "--use-auth-secret",
                                           "--static-auth-secret=" + secret,
                                           "--realm=orlith.test",
                                           "--fingerprint",
                                           "--no-tls",
                                           "--no-dtls",
                                           "--no-cli",
                                           "--allow-loopback-peers",
                                           "--no-multicast-peers",
                                           "--relay-threads=1",
                                           "--userdb=" + dir_.file("turndb"),
                                           "--pidfile=" + dir_.file("turnserver.pid"),
                                           "--verbose",
                                           "--log-file=stdout"};
    if (!program_.Start(argv)) {
        error = "cannot start turnserver (is coturn installed?)";
        return false;
    }
    // coturn prints no line that says it is ready: ask it until it answers.
    for (auto deadline = Clock::now() + milliseconds(20000); Clock::now() < deadline;) {
        const auto attempt = Clock::now();
        if (StunAnswers(port_, milliseconds(200))) return true;
        if (!program_.running()) break;
        // A closed port answers at once (ICMP): ask again a little later, not in a tight loop.
        const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - attempt);
        if (spent < milliseconds(100)) ::poll(nullptr, 0, static_cast<int>((milliseconds(100) - spent).count()));
    }
    error = "coturn did not answer on 127.0.0.1:" + std::to_string(port_) + ": " + program_.output();
    return false;
}

// ---------------------------------------------------------------------------------------------
// orlith

OrlithApp::~OrlithApp() {
    program_.Stop();
    if (startedPid_ > 0) ::unlink(statsPath().c_str());
}

bool OrlithApp::Start(const Options& o) {
    const std::string data = dir_.file("data"), run = dir_.file("run");
    ::mkdir(data.c_str(), 0700);
    ::mkdir(run.c_str(), 0700);
    std::vector<std::string> env = {"DISPLAY=" + o.display, "QT_QPA_PLATFORM=xcb", "LOCALAPPDATA=" + data,
                                    "XDG_RUNTIME_DIR=" + run, "BRELIN_STATS=1"};
    env.insert(env.end(), o.env.begin(), o.env.end());
    std::vector<std::string> argv = o.prefix;
    // The log file goes to the working folder: each program runs in a folder of its own.
    for (const char* a : {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\""}) argv.push_back(a);
    argv.push_back(dir_.path());
    argv.push_back(OrlithPath());
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    if (!program_.Start(argv, env)) return false;
    startedPid_ = program_.pid();
    return true;
}

std::optional<Invitation> OrlithApp::WaitForInvitation(milliseconds bound, const std::string& notPin) {
    const auto deadline = Clock::now() + bound;
    // The program says when it first writes the file; later registrations rewrite it in place
    // without a word, so after the first one the file itself is looked at.
    if (!program_.WaitFor("written to " + invitationPath(), bound)) return std::nullopt;
    for (;;) {
        try {
            const auto j = nlohmann::json::parse(test::ReadFile(invitationPath()));
            Invitation inv{j.at("deskId"), j.at("pin"), j.at("server")};
            if (inv.pin != notPin) return inv;
        } catch (const std::exception&) {
            // Missing or replaced while read: look again.
        }
        if (Clock::now() >= deadline) return std::nullopt;
        ::poll(nullptr, 0, 100);
    }
}

std::string OrlithApp::logFile() const {
    return test::ReadFile(dir_.file("Orlith.log"));
}

std::string OrlithApp::statsPath() const {
    return std::filesystem::path(OrlithPath()).parent_path().string() + "/stats_app_" + std::to_string(startedPid_) +
           ".jsonl";
}

bool OrlithApp::Quit(milliseconds bound, std::string& error) {
    const auto status = program_.Terminate(bound);
    if (!status) {
        error = "orlith did not end within the bound";
        return false;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        error = "orlith ended with status " + std::to_string(*status);
        return false;
    }
    return true;
}

std::vector<std::string> HostArgs(const OrlithApp& app, const std::string& url, bool autoAccept) {
    std::vector<std::string> args = {"--server", url, "--invitation-file", app.invitationPath()};
    if (autoAccept) args.push_back("--auto-accept");
    return args;
}

std::vector<StatsLine> ReadStats(const std::string& path) {
    std::vector<StatsLine> out;
    std::istringstream in(test::ReadFile(path));
    std::string text;
    auto sum = [](const nlohmann::json& o) {
        double s = 0;
        for (const auto& [k, v] : o.items()) s += v.get<double>();
        return s;
    };
    while (std::getline(in, text)) {
        try {
            const auto j = nlohmann::json::parse(text);
            StatsLine l;
            l.tMs = j.at("t_ms");
            const auto& h = j.at("host");
            const auto& v = j.at("viewer");
            l.hostFps = h.at("fps");
            l.captureMs = h.at("capture_ms");
            l.encodeMs = h.at("encode_ms");
            l.tilesSent = h.at("tiles_sent");
            l.txBytes = sum(h.at("tx_bytes_by_type"));
            l.viewerFps = v.at("fps");
            l.decodeMs = v.at("decode_ms");
            l.presentMs = v.at("present_ms");
            l.tilesRx = v.at("tiles_rx");
            l.g2gP50 = v.at("g2g_p50_ms");
            l.g2gP95 = v.at("g2g_p95_ms");
            l.g2gP99 = v.at("g2g_p99_ms");
            l.rxBytes = sum(v.at("rx_bytes_by_type"));
            l.iceLocal = j.at("ice").at("local");
            l.iceRemote = j.at("ice").at("remote");
            out.push_back(std::move(l));
        } catch (const std::exception&) {
            // A line cut short by the end of the process.
        }
    }
    return out;
}

double ProcessCpuSeconds(pid_t pid) {
    const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace orlith::e2e
