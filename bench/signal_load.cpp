// Load generator for orlith-signal over real sockets: registrations per second, relayed messages
// per second with their latency at a number of paired couples, idle registered hosts held and
// the server's memory per host, and the server's CPU time per relayed message. It starts the
// server itself (pinned to one core), or several instances sharing a redis-server, and talks to
// them with a small WebSocket client of its own on epoll, so that the client side is never the
// limit. It must run in a loopback-only network namespace; started outside one it re-runs itself
// through scripts/netns-run.
//
//   bench_signal_load [--json] [--scenario all|register|relay|hosts|burst] [--couples 10,100,1000]
//                     [--rates 10000,50000] [--hosts N] [--seconds S] [--threads T]
//                     [--server PATH] [--instances N --redis] [--server-args "..."] [--server-nofile SOFT]
//                     [--server-cpu C] [--client-cpu C] [--redis-cpu C]
//                     [--sleeping-clients] [--no-nice]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int g_nice = -10;  // of the server and the client threads (as root); 0 with --no-nice

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "bench_signal_load: %s\n", what.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------------------------------------
// Child processes: the server instances and redis-server, each in its own process group, killed
// when this program exits (also when it dies: PR_SET_PDEATHSIG).

struct Child {
    pid_t pid = -1;
    int outFd = -1;
    std::thread drain;
    std::mutex mutex;
    std::string output;  // the first and the last few kilobytes
    std::atomic<int> port{0};

    ~Child() { Stop(); }

    // nofileSoft > 0: the child starts with that soft open-file limit (the hard one is inherited).
    void Start(const std::vector<std::string>& argv, const std::string& cwd, int cpu, long nofileSoft = 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe failed");
        pid = ::fork();
        if (pid < 0) Die("fork failed");
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Ahead of other work on a shared machine, so that the figures are the server's own.
            ::setpriority(PRIO_PROCESS, 0, g_nice);
            if (cpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                ::sched_setaffinity(0, sizeof set, &set);
            }
            if (nofileSoft > 0) {
                rlimit r{};
                ::getrlimit(RLIMIT_NOFILE, &r);
                r.rlim_cur = std::min<rlim_t>(rlim_t(nofileSoft), r.rlim_max);
                ::setrlimit(RLIMIT_NOFILE, &r);
            }
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        ::close(fds[1]);
        outFd = fds[0];
        drain = std::thread([this] {
            char buf[8192];
            std::string seen;
            ssize_t n;
            while ((n = ::read(outFd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> l(mutex);
                output.append(buf, size_t(n));
                if (port == 0) {
                    for (const char* marker : {"listening on 127.0.0.1:", "Ready to accept connections"}) {
                        size_t at = output.find(marker);
                        if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
                            if (marker[0] == 'l')
                                port = std::atoi(output.c_str() + at + std::strlen(marker));
                            else
                                port = -1;  // redis: the port is known beforehand
                        }
                    }
                }
                if (output.size() > 64 * 1024) output.erase(16 * 1024, output.size() - 48 * 1024);
            }
        });
    }
    bool WaitReady(std::chrono::seconds bound) {
        auto deadline = Clock::now() + bound;
        while (port == 0 && Clock::now() < deadline) {
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a child's start-up line
        }
        return port != 0;
    }
    void Stop() {
        if (pid > 0) {
            ::kill(-pid, SIGTERM);
            for (int i = 0; i < 200; ++i) {
                int status;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (pid > 0) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
        if (drain.joinable()) drain.join();
        if (outFd >= 0) ::close(outFd);
        outFd = -1;
    }
    std::string Output() {
        std::lock_guard<std::mutex> l(mutex);
        return output;
    }
    // False once the process has ended; how it ended is then in `ended`.
    bool Alive() {
        if (pid <= 0) return false;
        int status;
        if (::waitpid(pid, &status, WNOHANG) != pid) return true;
        pid = -1;
        if (WIFSIGNALED(status))
            ended = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                    ::strsignal(WTERMSIG(status)) + ")";
        else
            ended = "exited with status " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    std::string ended;
    // utime + stime of the whole process (all threads), in seconds.
    double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        size_t close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    long RssKb() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return 0;
    }
    long OpenFileLimit() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Max open files", 0) == 0) {
                std::istringstream s(line.substr(14));
                long soft = 0;
                s >> soft;
                return soft;
            }
        }
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------
// A WebSocket client connection on a worker's epoll.

struct Worker;

struct Conn {
    int fd = -1;
    Worker* worker = nullptr;
    bool open = false;    // handshake done
    bool closed = false;  // socket gone
    bool wantOut = false;
    std::string in, out;
    size_t outPos = 0;
    std::string fragment;  // a text message in several frames
    std::function<void(Conn&, std::string_view)> onText;
    std::function<void(Conn&)> onOpen;
    std::function<void(Conn&)> onClose;
    // Scenario state.
    int role = 0;  // 1 host, 2 viewer
    struct Couple* couple = nullptr;
    int step = 0;
};

struct Couple {
    Conn* host = nullptr;
    Conn* viewer = nullptr;
    std::string deskId, pin, token, viewerSessionId;
    bool ready = false;
    uint64_t nextSeq = 0;
    bool hostTurn = true;
    int inFlight = 0;  // saturation mode
};

uint32_t g_maskSeed = 0x9e3779b9;
bool g_busyPoll = true;

void AppendFrame(std::string& out, int opcode, std::string_view payload) {
    uint8_t header[14];
    size_t n = 0;
    header[n++] = uint8_t(0x80 | opcode);
    const size_t len = payload.size();
    if (len < 126) {
        header[n++] = uint8_t(0x80 | len);
    } else if (len < 65536) {
        header[n++] = 0x80 | 126;
        header[n++] = uint8_t(len >> 8);
        header[n++] = uint8_t(len);
    } else {
        header[n++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i) header[n++] = uint8_t(uint64_t(len) >> (8 * i));
    }
    g_maskSeed ^= g_maskSeed << 13;
    g_maskSeed ^= g_maskSeed >> 17;
    g_maskSeed ^= g_maskSeed << 5;
    uint8_t mask[4];
    std::memcpy(mask, &g_maskSeed, 4);
    std::memcpy(header + n, mask, 4);
    n += 4;
    out.append(reinterpret_cast<char*>(header), n);
    const size_t at = out.size();
    out.append(payload);
    for (size_t i = 0; i < len; ++i) out[at + i] = char(uint8_t(out[at + i]) ^ mask[i & 3]);
}

struct Worker {
    int epfd = -1;
    int index = 0;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<std::unique_ptr<Couple>> couples;
    // Closed connections and couples live until the next turn of the loop: events of the
    // current turn may still point at them.
    std::vector<std::unique_ptr<Conn>> graveyard;
    std::vector<std::unique_ptr<Couple>> coupleGraveyard;
    std::vector<std::function<void()>> tasks;  // run on the worker's thread
    std::mutex taskMutex;
    int wakeFd = -1;
    std::vector<uint32_t> latenciesUs;
    std::function<int64_t(Worker&)> tick;  // the scenario's sending, on this thread
    uint64_t received = 0, sent = 0, errors = 0, closes = 0;
    std::string lastError;

    Worker() {
        epfd = ::epoll_create1(EPOLL_CLOEXEC);
        int p[2];
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) Die("pipe failed");
        wakeFd = p[1];
        readWake_ = p[0];
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, readWake_, &ev);
    }
    ~Worker() {
        for (auto& c : conns) {
            if (c->fd >= 0) ::close(c->fd);
        }
        ::close(epfd);
        ::close(wakeFd);
        ::close(readWake_);
    }
    void Post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> l(taskMutex);
            tasks.push_back(std::move(task));
        }
        char b = 1;
        (void)!::write(wakeFd, &b, 1);
    }

    Conn* Connect(const sockaddr_in& server, uint32_t sourceAddress) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = std::string("socket: ") + std::strerror(errno);
            ++errors;
            return nullptr;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(sourceAddress);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            lastError = std::string("bind: ") + std::strerror(errno);
            ++errors;
            ::close(fd);
            return nullptr;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
            lastError = std::string("connect: ") + std::strerror(errno);
            ++errors;
            ::close(fd);
            return nullptr;
        }
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        conn->worker = this;
        char host[64];
        std::snprintf(host, sizeof host, "127.0.0.1:%d", ntohs(server.sin_port));
        conn->out = std::string("GET / HTTP/1.1\r\nHost: ") + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = conn.get();
        conn->wantOut = true;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
        conns.push_back(std::move(conn));
        return conns.back().get();
    }

    void SendText(Conn& c, std::string_view text) {
        if (c.closed) return;
        AppendFrame(c.out, 1, text);
        Flush(c);
    }

    void Flush(Conn& c) {
        while (c.outPos < c.out.size()) {
            ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
            if (n > 0) {
                c.outPos += size_t(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == EINTR) continue;
            return CloseConn(c);
        }
        if (c.outPos == c.out.size()) {
            c.out.clear();
            c.outPos = 0;
        } else if (c.outPos > 65536) {
            c.out.erase(0, c.outPos);
            c.outPos = 0;
        }
        const bool want = !c.out.empty();
        if (want != c.wantOut) {
            c.wantOut = want;
            epoll_event ev{};
            ev.events = want ? uint32_t(EPOLLIN | EPOLLOUT) : uint32_t(EPOLLIN);
            ev.data.ptr = &c;
            ::epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
        }
    }

    void CloseConn(Conn& c) {
        if (c.closed) return;
        c.closed = true;
        ++closes;
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        if (c.onClose) c.onClose(c);
    }

    void OnReadable(Conn& c) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, size_t(n));
                if (size_t(n) < sizeof buf) break;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == EINTR) continue;
            Parse(c);
            return CloseConn(c);
        }
        Parse(c);
    }

    void Parse(Conn& c) {
        size_t pos = 0;
        if (!c.open) {
            size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) {
                lastError = "handshake refused: " + c.in.substr(0, c.in.find('\r'));
                ++errors;
                return CloseConn(c);
            }
            c.open = true;
            pos = end + 4;
            if (c.onOpen) c.onOpen(c);
            if (c.closed) return;
        }
        for (;;) {
            if (c.in.size() - pos < 2) break;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(c.in.data() + pos);
            const bool fin = p[0] & 0x80;
            const int opcode = p[0] & 0x0f;
            uint64_t len = p[1] & 0x7f;
            size_t header = 2;
            if (len == 126) {
                if (c.in.size() - pos < 4) break;
                len = (uint64_t(p[2]) << 8) | p[3];
                header = 4;
            } else if (len == 127) {
                if (c.in.size() - pos < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
                header = 10;
            }
            if (c.in.size() - pos < header + len) break;
            std::string_view payload(c.in.data() + pos + header, size_t(len));
            pos += header + size_t(len);
            if (opcode == 0x9) {
                AppendFrame(c.out, 0xA, payload);
                Flush(c);
            } else if (opcode == 0x8) {
                return CloseConn(c);
            } else if (opcode == 0x1 || opcode == 0x0) {
                if (!fin || !c.fragment.empty()) {
                    c.fragment.append(payload);
                    if (!fin) continue;
                    std::string whole = std::move(c.fragment);
                    c.fragment.clear();
                    if (c.onText) c.onText(c, whole);
                } else if (c.onText) {
                    c.onText(c, payload);
                }
                if (c.closed) return;
            }
        }
        c.in.erase(0, pos);
    }

    // Runs the loop until stop is set; tick runs after every wake-up and returns the time (ns)
    // it wants to be called again at the latest (0: no wish).
    void Run(const std::atomic<bool>& stop, const std::function<int64_t()>& tick) {
        epoll_event events[256];
        while (!stop.load(std::memory_order_relaxed)) {
            graveyard.clear();
            coupleGraveyard.clear();
            int64_t next = tick ? tick() : 0;
            int timeoutMs = 20;
            if (next > 0) {
                int64_t wait = next - NowNs();
                timeoutMs = wait <= 0 ? 0 : int(std::min<int64_t>(20, (wait + 999999) / 1000000));
            }
            // Spinning keeps this thread awake: a sleeping receiver costs the sender (the server
            // under test) a cross-CPU wake-up per message on loopback, which remote clients
            // would never cost it.
            int n = ::epoll_wait(epfd, events, 256, g_busyPoll ? 0 : timeoutMs);
            for (int i = 0; i < n; ++i) {
                Conn* c = static_cast<Conn*>(events[i].data.ptr);
                if (!c) {
                    char b[64];
                    while (::read(readWake_, b, sizeof b) > 0) {
                    }
                    std::vector<std::function<void()>> run;
                    {
                        std::lock_guard<std::mutex> l(taskMutex);
                        run.swap(tasks);
                    }
                    for (auto& t : run) t();
                    continue;
                }
                if (c->closed) continue;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) OnReadable(*c);
                if (!c->closed && (events[i].events & EPOLLOUT)) Flush(*c);
            }
        }
    }

private:
    int readWake_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Message helpers.

std::string Field(const json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A relayed candidate carries "L <seq> <send time ns> " and padding to a realistic size.
std::string RelayMessage(uint64_t seq, int64_t sentNs, const std::string& viewerSessionId) {
    char head[64];
    std::snprintf(head, sizeof head, "L %" PRIu64 " %" PRId64 " ", seq, sentNs);
    std::string cand = head;
    cand += "candidate:1 1 UDP 2122260223 192.168.1.20 50000 typ host generation 0";
    std::string text = R"({"type":"candidate","candidate":")" + cand + R"(","mid":"0")";
    if (!viewerSessionId.empty()) text += R"(,"viewerSessionId":")" + viewerSessionId + "\"";
    text += "}";
    return text;
}

// The send time of a relayed message, or -1 when it is not one.
int64_t RelaySendTime(std::string_view text) {
    static constexpr std::string_view kPrefix = R"({"candidate":"L )";
    if (text.substr(0, kPrefix.size()) != kPrefix) return -1;
    const char* p = text.data() + kPrefix.size();
    const char* end = text.data() + text.size();
    while (p < end && *p != ' ') ++p;
    ++p;
    int64_t t = 0;
    while (p < end && *p >= '0' && *p <= '9') t = t * 10 + (*p++ - '0');
    return t;
}

// ---------------------------------------------------------------------------------------------
// The system under test: one or more server instances (and redis-server when shared).

struct Options {
    bool json = false;
    std::string scenario = "all";
    std::vector<int> couples = {10, 100, 1000};
    std::vector<int> rates = {10000, 50000};
    int hosts = 10000;
    int registrations = 5000;
    double seconds = 5;
    int threads = 8;
    int instances = 1;
    bool redis = false;
    bool saturate = true;
    std::string server;
    std::string dbDir;
    std::vector<std::string> serverArgs;
    int serverCpu = 1;
    int firstClientCpu = 4;
    int redisCpu = -2;                 // -2: the core after the instances' ones; -1: not pinned
    std::string crossMode = "random";  // where a couple's viewer sits with several instances
    long serverNofileSoft = 1024;      // the usual default soft limit; the hard one is raised
};

struct Target {
    Options opt;
    std::string dir;
    std::unique_ptr<Child> redis;
    int redisPort = 0;
    std::vector<std::unique_ptr<Child>> servers;
    std::vector<sockaddr_in> addrs;

    void Start() {
        char tmpl[] = "/tmp/orlith-signal-load-XXXXXX";
        if (!opt.dbDir.empty()) {
            dir = opt.dbDir;
            std::filesystem::create_directories(dir);
        } else {
            if (!::mkdtemp(tmpl)) Die("mkdtemp failed");
            dir = tmpl;
        }
        if (opt.redis) {
            redisPort = FreePort();
            redis = std::make_unique<Child>();
            std::filesystem::create_directories(dir + "/redis");
            redis->Start(
                {"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(redisPort), "--dir", dir + "/redis",
                 "--save", "", "--appendonly", "yes", "--appendfsync", "everysec", "--protected-mode", "no"},
                dir + "/redis", opt.redisCpu == -2 ? opt.serverCpu + opt.instances : opt.redisCpu);
            if (!redis->WaitReady(std::chrono::seconds(20))) Die("redis-server did not start: " + redis->Output());
        }
        for (int i = 0; i < opt.instances; ++i) StartInstance(i);
    }
    void StartInstance(int i) {
        auto s = std::make_unique<Child>();
        std::vector<std::string> argv = {opt.server, "--listen", "127.0.0.1:0"};
        if (opt.redis) {
            argv.push_back("--redis");
            argv.push_back("redis://127.0.0.1:" + std::to_string(redisPort));
        } else {
            argv.push_back("--db");
            argv.push_back(dir + "/desks.db");
        }
        for (const auto& a : opt.serverArgs) argv.push_back(a);
        const std::string cwd = dir + "/instance" + std::to_string(i);
        std::filesystem::create_directories(cwd);
        s->Start(argv, cwd, opt.serverCpu + i, opt.serverNofileSoft);
        if (!s->WaitReady(std::chrono::seconds(20))) Die("orlith-signal did not start: " + s->Output());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(s->port.load()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (size_t(i) < servers.size()) {
            servers[size_t(i)] = std::move(s);
            addrs[size_t(i)] = a;
        } else {
            servers.push_back(std::move(s));
            addrs.push_back(a);
        }
    }
    void Stop() {
        for (auto& s : servers) s->Stop();
        if (redis) redis->Stop();
        if (opt.dbDir.empty() && !dir.empty()) std::filesystem::remove_all(dir);
    }
    double CpuSeconds() const {
        double total = 0;
        for (auto& s : servers) total += s->CpuSeconds();
        return total;
    }
    double RedisCpuSeconds() const { return redis ? redis->CpuSeconds() : 0; }
    long RssKb() const {
        long total = 0;
        for (auto& s : servers) total += s->RssKb();
        return total;
    }
    static int FreePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
};

// ---------------------------------------------------------------------------------------------
// The worker pool and the scenarios.

struct Pool {
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};

    Pool(int n, int firstCpu) {
        for (int i = 0; i < n; ++i) {
            workers.push_back(std::make_unique<Worker>());
            workers.back()->index = i;
        }
        const int cpus = int(std::thread::hardware_concurrency());
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this, i, firstCpu, cpus] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), g_nice);
                if (firstCpu >= 0 && firstCpu + i < cpus) {
                    cpu_set_t set;
                    CPU_ZERO(&set);
                    CPU_SET(firstCpu + i, &set);
                    ::sched_setaffinity(0, sizeof set, &set);
                }
                Worker& w = *workers[size_t(i)];
                w.Run(stop, [&w]() -> int64_t { return w.tick ? w.tick(w) : 0; });
            });
        }
    }
    ~Pool() {
        stop = true;
        for (auto& w : workers) w->Post([] {});
        for (auto& t : threads) t.join();
    }
    // Each worker gets its own copy, on its own thread (the loop calls it on every turn).
    void SetTick(const std::function<int64_t(Worker&)>& t) {
        for (auto& w : workers) {
            Worker* wp = w.get();
            wp->Post([wp, t] { wp->tick = t; });
        }
    }
    // Runs fn on every worker's thread and waits for all.
    void OnEach(const std::function<void(Worker&)>& fn) {
        std::atomic<int> left{int(workers.size())};
        for (auto& w : workers) {
            Worker* wp = w.get();
            wp->Post([&, wp] {
                fn(*wp);
                left--;
            });
        }
        while (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Polls cond (evaluated on each worker's thread, summed) until it reaches want or the bound passes.
    bool WaitFor(const std::function<int(Worker&)>& count, int want, std::chrono::seconds bound) {
        auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            std::atomic<int> total{0};
            OnEach([&](Worker& w) { total += count(w); });
            if (total >= want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    uint64_t Sum(uint64_t Worker::*field) {
        std::atomic<uint64_t> total{0};
        OnEach([&](Worker& w) { total += w.*field; });
        return total;
    }
    std::string Errors() {
        std::string out;
        std::mutex m;
        OnEach([&](Worker& w) {
            std::lock_guard<std::mutex> l(m);
            if (!w.lastError.empty()) out += w.lastError + "; ";
        });
        return out;
    }
};

// Source addresses 127.1.x.y, spread so that no address runs out of ports.
std::atomic<size_t> g_sourceCounter{0};
uint32_t SourceAddress(size_t n) {
    return (127u << 24) | (1u << 16) | uint32_t((n / 20000) % 250 + 1) << 8 | uint32_t(n % 250 + 1);
}

struct Summary {
    json out = json::object();
    void Line(const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
};

double Percentile(std::vector<uint32_t>& v, double p) {
    if (v.empty()) return 0;
    size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return double(v[k]) / 1000.0;  // µs -> ms
}

// Sets up couples (host registers, viewer joins with the PIN, host accepts) spread over the
// workers; a host and its viewer sit on the same worker, on the instances hostAt/viewerAt pick.
bool SetUpCouples(Pool& pool, Target& target, int count, std::string* error) {
    std::mt19937 rng(1234);
    std::vector<std::pair<int, int>> placement;
    const int n = target.opt.instances;
    for (int i = 0; i < count; ++i) {
        int h = i % n;
        int v = h;
        if (n > 1) {
            if (target.opt.crossMode == "cross")
                v = (h + 1) % n;
            else if (target.opt.crossMode == "random")
                v = int(rng() % unsigned(n));
        }
        placement.push_back({h, v});
    }
    std::atomic<int> assigned{0};
    pool.OnEach([&](Worker& w) {
        w.couples.clear();
        const int workers = int(pool.workers.size());
        for (int i = w.index; i < count; i += workers) {
            auto couple = std::make_unique<Couple>();
            Couple* cp = couple.get();
            w.couples.push_back(std::move(couple));
            const auto [hostAt, viewerAt] = placement[size_t(i)];
            Conn* host = w.Connect(target.addrs[size_t(hostAt)], SourceAddress(g_sourceCounter++));
            if (!host) continue;
            cp->host = host;
            host->role = 1;
            host->couple = cp;
            host->onOpen = [](Conn& c) { c.worker->SendText(c, R"({"type":"register"})"); };
            host->onText = [&target, viewerAt](Conn& c, std::string_view text) {
                Couple& cp = *c.couple;
                if (cp.ready) {
                    int64_t sent = RelaySendTime(text);
                    if (sent >= 0) {
                        c.worker->latenciesUs.push_back(uint32_t((NowNs() - sent) / 1000));
                        c.worker->received++;
                        cp.inFlight--;
                    }
                    return;
                }
                json m = json::parse(text, nullptr, false);
                const std::string type = m.is_object() ? Field(m, "type") : "";
                if (type == "registered") {
                    cp.deskId = Field(m, "id");
                    cp.pin = Field(m, "pin");
                    Conn* viewer = c.worker->Connect(target.addrs[size_t(viewerAt)], SourceAddress(g_sourceCounter++));
                    if (!viewer) return;
                    cp.viewer = viewer;
                    viewer->role = 2;
                    viewer->couple = &cp;
                    viewer->onOpen = [](Conn& v) {
                        json join = {{"type", "join"}, {"id", v.couple->deskId}, {"pin", v.couple->pin}};
                        v.worker->SendText(v, join.dump());
                    };
                    viewer->onText = [](Conn& v, std::string_view t) {
                        Couple& cp = *v.couple;
                        int64_t sent = RelaySendTime(t);
                        if (sent >= 0) {
                            v.worker->latenciesUs.push_back(uint32_t((NowNs() - sent) / 1000));
                            v.worker->received++;
                            cp.inFlight--;
                            return;
                        }
                        json m = json::parse(t, nullptr, false);
                        const std::string type = m.is_object() ? Field(m, "type") : "";
                        if (type == "accepted") {
                            cp.ready = true;
                        } else if (type == "error" || type == "rejected" || type == "peer_disconnected") {
                            v.worker->lastError = "viewer: " + std::string(t);
                            v.worker->errors++;
                        }
                    };
                } else if (type == "request_connection") {
                    cp.viewerSessionId = Field(m, "viewerSessionId");
                    json accept = {{"type", "accept"}, {"viewerSessionId", cp.viewerSessionId}};
                    c.worker->SendText(c, accept.dump());
                } else if (type == "error") {
                    c.worker->lastError = "host: " + std::string(text);
                    c.worker->errors++;
                }
            };
            assigned++;
        }
    });
    bool ok = pool.WaitFor(
        [](Worker& w) {
            int ready = 0;
            for (auto& c : w.couples) ready += c->ready ? 1 : 0;
            return ready;
        },
        count, std::chrono::seconds(120));
    if (!ok && error) *error = "couples not ready: " + pool.Errors();
    return ok;
}

void CloseAll(Pool& pool) {
    pool.OnEach([](Worker& w) {
        for (auto& c : w.conns) {
            c->onClose = nullptr;
            w.CloseConn(*c);
            w.graveyard.push_back(std::move(c));
        }
        w.conns.clear();
        for (auto& cp : w.couples) w.coupleGraveyard.push_back(std::move(cp));
        w.couples.clear();
    });
}

struct RelayResult {
    double offered = 0, achieved = 0, p50 = 0, p99 = 0, p999 = 0, cpuUsPerMsg = 0, redisCpuUsPerMsg = 0;
    double stealPercent = 0, busyPercent = 0;  // of the whole machine, over the measurement
    uint64_t lost = 0;
};

// The machine's CPU time split from /proc/stat: how much the hypervisor took (steal) and how
// much was busy, so that figures from a shared machine can be read for what they are.
struct CpuSplit {
    unsigned long long busy = 0, idle = 0, steal = 0;
    static CpuSplit Now() {
        std::ifstream in("/proc/stat");
        std::string cpu;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        return CpuSplit{user + nice + system + irq + softirq, idle + iowait, steal};
    }
};

// Open loop at rate (messages per second over all couples) when rate > 0; closed loop with
// `window` messages in flight per couple otherwise.
RelayResult RunRelay(Pool& pool, Target& target, double rate, int window, double seconds) {
    const int workers = int(pool.workers.size());
    std::atomic<bool> measuring{false};
    const int64_t start = NowNs();
    const int64_t warmNs = 1000000000;
    const int64_t endNs = start + warmNs + int64_t(seconds * 1e9);
    pool.OnEach([](Worker& w) {
        w.latenciesUs.clear();
        w.received = w.sent = 0;
        for (auto& c : w.couples) c->inFlight = 0;
    });
    struct State {
        int64_t begin = 0;
        uint64_t due = 0;
        size_t cursor = 0;
    };
    std::vector<State> states(static_cast<size_t>(workers));
    for (auto& s : states) s.begin = NowNs();
    auto sendOne = [](Worker& w, Couple& cp) {
        const int64_t now = NowNs();
        if (cp.hostTurn) {
            w.SendText(*cp.host, RelayMessage(cp.nextSeq++, now, cp.viewerSessionId));
        } else {
            w.SendText(*cp.viewer, RelayMessage(cp.nextSeq++, now, ""));
        }
        cp.hostTurn = !cp.hostTurn;
        cp.inFlight++;
        w.sent++;
    };
    pool.SetTick([&, rate, window, workers](Worker& w) -> int64_t {
        State& s = states[size_t(w.index)];
        if (w.couples.empty()) return 0;
        const int64_t now = NowNs();
        if (now >= endNs) return 0;
        if (rate > 0) {
            const double perWorker = rate / workers;
            const uint64_t due = uint64_t(double(now - s.begin) * perWorker / 1e9);
            while (s.due < due) {
                Couple& cp = *w.couples[s.cursor++ % w.couples.size()];
                sendOne(w, cp);
                s.due++;
            }
            return s.begin + int64_t(double(s.due + 1) * 1e9 / perWorker);
        }
        for (auto& cp : w.couples) {
            while (cp->inFlight < window) sendOne(w, *cp);
        }
        return now + 1000000;
    });
    std::this_thread::sleep_for(std::chrono::nanoseconds(warmNs));
    pool.OnEach([](Worker& w) {
        w.latenciesUs.clear();
        w.received = 0;
        w.sent = 0;
    });
    const double cpu0 = target.CpuSeconds(), rcpu0 = target.RedisCpuSeconds();
    const CpuSplit split0 = CpuSplit::Now();
    const int64_t t0 = NowNs();
    measuring = true;
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(endNs)));
    const int64_t t1 = NowNs();
    const double cpu1 = target.CpuSeconds(), rcpu1 = target.RedisCpuSeconds();
    const CpuSplit split1 = CpuSplit::Now();
    pool.SetTick(nullptr);
    const uint64_t received = pool.Sum(&Worker::received);
    const uint64_t sent = pool.Sum(&Worker::sent);
    std::vector<uint32_t> all;
    std::mutex m;
    pool.OnEach([&](Worker& w) {
        std::lock_guard<std::mutex> l(m);
        all.insert(all.end(), w.latenciesUs.begin(), w.latenciesUs.end());
    });
    // Let what is in flight arrive before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RelayResult r;
    const double elapsed = double(t1 - t0) / 1e9;
    r.offered = rate > 0 ? double(sent) / elapsed : 0;
    r.achieved = double(received) / elapsed;
    r.p50 = Percentile(all, 0.50);
    r.p99 = Percentile(all, 0.99);
    r.p999 = Percentile(all, 0.999);
    r.cpuUsPerMsg = received ? (cpu1 - cpu0) * 1e6 / double(received) : 0;
    r.redisCpuUsPerMsg = received ? (rcpu1 - rcpu0) * 1e6 / double(received) : 0;
    const double total =
        double((split1.busy - split0.busy) + (split1.idle - split0.idle) + (split1.steal - split0.steal));
    if (total > 0) {
        r.stealPercent = 100.0 * double(split1.steal - split0.steal) / total;
        r.busyPercent = 100.0 * double(split1.busy - split0.busy) / total;
    }
    return r;
}

// count registrations, `concurrency` at a time: each connects, registers, reads its answer and
// closes, and the next one starts. A second round registers again with the identities of the
// first (what a restarted server sees from its hosts).
json RunRegistrations(Pool& pool, Target& target, int count, int concurrency, Summary& out, int rounds = 2) {
    json result;
    struct Reg {
        std::string id, token;
    };
    std::vector<Reg> identities(static_cast<size_t>(count));
    for (int round = 0; round < rounds; ++round) {
        const bool known = round == 1;
        std::atomic<int> started{0}, done{0}, failed{0};
        std::string lastFailure;
        std::mutex failMutex;
        std::function<void(Worker&)> startOne;
        startOne = [&](Worker& w) {
            const int i = started++;
            if (i >= count) return;
            Conn* c = w.Connect(target.addrs[size_t(i % target.opt.instances)], SourceAddress(g_sourceCounter++));
            if (!c) {
                failed++;
                done++;
                return;
            }
            c->step = i;
            c->onOpen = [&, known](Conn& c) {
                if (known) {
                    const Reg& r = identities[size_t(c.step)];
                    json m = {{"type", "register"}, {"id", r.id}, {"token", r.token}};
                    c.worker->SendText(c, m.dump());
                } else {
                    c.worker->SendText(c, R"({"type":"register"})");
                }
            };
            c->onText = [&, known](Conn& c, std::string_view text) {
                json m = json::parse(text, nullptr, false);
                if (m.is_object() && Field(m, "type") == "registered") {
                    if (!known) {
                        identities[size_t(c.step)] = {Field(m, "id"), Field(m, "token")};
                    } else if (Field(m, "id") != identities[size_t(c.step)].id) {
                        failed++;
                    }
                } else {
                    std::lock_guard<std::mutex> l(failMutex);
                    lastFailure = std::string(text);
                    failed++;
                }
                c.onClose = nullptr;
                done++;
                c.worker->CloseConn(c);
                startOne(*c.worker);
            };
            c->onClose = [&](Conn& c) {
                {
                    std::lock_guard<std::mutex> l(failMutex);
                    lastFailure = "connection closed before an answer";
                }
                failed++;
                done++;
                startOne(*c.worker);
            };
        };
        const int64_t t0 = NowNs();
        const int perWorker = std::max(1, concurrency / int(pool.workers.size()));
        pool.OnEach([&](Worker& w) {
            for (int k = 0; k < perWorker; ++k) startOne(w);
        });
        auto deadline = Clock::now() + std::chrono::seconds(600);
        while (done < count && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double elapsed = double(NowNs() - t0) / 1e9;
        const double rate = done / elapsed;
        const std::string key = known ? "known" : "new";
        result[key] = {{"registrations", done.load()},
                       {"failed", failed.load()},
                       {"seconds", elapsed},
                       {"per_second", rate},
                       {"concurrency", perWorker * int(pool.workers.size())}};
        char line[320];
        std::snprintf(line, sizeof line,
                      "registrations (%s identity, connect + register + close, %d at a time): %d in %.2f s = %.0f /s, "
                      "%d failed%s%s",
                      key.c_str(), perWorker * int(pool.workers.size()), done.load(), elapsed, rate, failed.load(),
                      lastFailure.empty() ? "" : ": ", lastFailure.substr(0, 100).c_str());
        out.Line(line);
        pool.OnEach([](Worker& w) {
            for (auto& c : w.conns) c->onClose = nullptr;
        });
        CloseAll(pool);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return result;
}

// Which instance has ended, with how and its last output; empty while all run.
std::string DeadServer(Target& target) {
    for (size_t i = 0; i < target.servers.size(); ++i) {
        Child& s = *target.servers[i];
        if (s.Alive()) continue;
        std::string tail = s.Output();
        if (tail.size() > 600) tail = tail.substr(tail.size() - 600);
        return "instance " + std::to_string(i) + " " + s.ended + "; its last output: " + tail;
    }
    return {};
}

json RunHosts(Pool& pool, Target& target, int count, Summary& out) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss0 = target.RssKb();
    // A server that dies mid-run closes every connection: that is its failure, not the hosts',
    // and its memory can no longer be read.
    std::string died;
    std::atomic<int> registered{0}, failed{0};
    std::string failure;
    std::mutex fm;
    const int64_t t0 = NowNs();
    // Opened in waves so that the listen backlog is never the limit.
    const int wave = 2000;
    for (int base = 0; base < count; base += wave) {
        const int upto = std::min(count, base + wave);
        pool.OnEach([&](Worker& w) {
            const int workers = int(pool.workers.size());
            for (int i = base + w.index; i < upto; i += workers) {
                Conn* c = w.Connect(target.addrs[size_t(i % target.opt.instances)], SourceAddress(g_sourceCounter++));
                if (!c) {
                    failed++;
                    continue;
                }
                c->onOpen = [](Conn& c) { c.worker->SendText(c, R"({"type":"register"})"); };
                c->onText = [&](Conn&, std::string_view text) {
                    if (text.find("\"registered\"") != std::string_view::npos) {
                        registered++;
                    } else {
                        std::lock_guard<std::mutex> l(fm);
                        failure = std::string(text.substr(0, 120));
                        failed++;
                    }
                };
                c->onClose = [&](Conn&) { failed++; };
            }
        });
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (registered + failed < upto && Clock::now() < deadline) {
            if (!(died = DeadServer(target)).empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!died.empty() || !(died = DeadServer(target)).empty()) break;
        if (registered + failed < upto) break;
        if (failed > 0) break;
    }
    const double elapsed = double(NowNs() - t0) / 1e9;
    // With every host registered and quiet the server should be idle (no accept loop spinning).
    const double cpu0 = target.CpuSeconds();
    const int64_t idle0 = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idleCpuPercent = 100.0 * (target.CpuSeconds() - cpu0) / (double(NowNs() - idle0) / 1e9);
    if (died.empty()) died = DeadServer(target);
    if (!died.empty()) {
        out.Line("hosts held: the server died during the run after " + std::to_string(registered.load()) + " of " +
                 std::to_string(count) + " hosts registered: " + died);
        json r = {{"requested", count}, {"registered", registered.load()}, {"server_died", died}};
        CloseAll(pool);
        return r;
    }
    const long rss1 = target.RssKb();
    json r = {{"requested", count},
              {"registered", registered.load()},
              {"failed", failed.load()},
              {"seconds", elapsed},
              {"open_file_limit", target.servers[0]->OpenFileLimit()},
              {"rss_before_kb", rss0},
              {"rss_after_kb", rss1},
              {"kb_per_host", registered ? double(rss1 - rss0) / registered.load() : 0},
              {"idle_server_cpu_percent", idleCpuPercent}};
    char line[400];
    std::snprintf(line, sizeof line,
                  "hosts held: %d of %d registered in %.1f s (%d failed%s%s), server open-file limit %ld, RSS "
                  "%ld -> %ld kB = %.2f kB per host, server CPU %.0f%% while they idle",
                  registered.load(), count, elapsed, failed.load(), failure.empty() ? "" : ": ", failure.c_str(),
                  target.servers[0]->OpenFileLimit(), rss0, rss1, r["kb_per_host"].get<double>(), idleCpuPercent);
    out.Line(line);
    CloseAll(pool);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return r;
}

double Calibration() {
    // A fixed amount of JSON work, the server's own kind of work, in ms.
    const std::string text = RelayMessage(12345, 678901234, "0123456789abcdef0123456789abcdef");
    auto t0 = Clock::now();
    size_t sum = 0;
    for (int i = 0; i < 100000; ++i) {
        json m = json::parse(text);
        sum += m.dump().size();
    }
    auto t1 = Clock::now();
    if (sum == 42) std::puts("");
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

bool InLoopbackOnlyNamespace() {
    // /proc/self/net follows this process's network namespace (sysfs shows the one it was mounted in).
    std::ifstream in("/proc/self/net/dev");
    std::string line;
    int interfaces = 0;
    bool onlyLo = true;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n < 2) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        ++interfaces;
        if (name != "lo") onlyLo = false;
    }
    return interfaces > 0 && onlyLo;
}

std::vector<int> IntList(const std::string& s) {
    std::vector<int> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    opt.server = std::filesystem::path(self).parent_path().parent_path().string() + "/src/server/orlith-signal";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--json")
            opt.json = true;
        else if (a == "--scenario")
            opt.scenario = value();
        else if (a == "--couples")
            opt.couples = IntList(value());
        else if (a == "--rates")
            opt.rates = IntList(value());
        else if (a == "--hosts")
            opt.hosts = std::atoi(value().c_str());
        else if (a == "--registrations")
            opt.registrations = std::atoi(value().c_str());
        else if (a == "--seconds")
            opt.seconds = std::atof(value().c_str());
        else if (a == "--threads")
            opt.threads = std::atoi(value().c_str());
        else if (a == "--instances")
            opt.instances = std::atoi(value().c_str());
        else if (a == "--redis")
            opt.redis = true;
        else if (a == "--no-saturate")
            opt.saturate = false;
        else if (a == "--sleeping-clients")
            g_busyPoll = false;
        else if (a == "--no-nice")
            g_nice = 0;
        else if (a == "--server")
            opt.server = std::filesystem::absolute(value()).string();
        else if (a == "--db-dir")
            opt.dbDir = value();
        else if (a == "--server-cpu")
            opt.serverCpu = std::atoi(value().c_str());
        else if (a == "--client-cpu")
            opt.firstClientCpu = std::atoi(value().c_str());
        else if (a == "--redis-cpu")
            opt.redisCpu = std::atoi(value().c_str());
        else if (a == "--cross")
            opt.crossMode = value();
        else if (a == "--server-nofile")
            opt.serverNofileSoft = std::atol(value().c_str());
        else if (a == "--server-args") {
            std::stringstream s(value());
            std::string w;
            while (s >> w) opt.serverArgs.push_back(w);
        } else
            Die("unknown option " + a);
    }
    if (!InLoopbackOnlyNamespace()) {
        // Only loopback may ever be reached: run again inside a namespace that has nothing else.
        const std::string netns = std::string(ORLITH_SOURCE_DIR) + "/scripts/netns-run";
        std::vector<char*> args = {const_cast<char*>(netns.c_str()), const_cast<char*>(self.c_str())};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(netns.c_str(), args.data());
        Die("cannot run " + netns);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Room for both ends of every connection: the server inherits this limit (and may raise its
    // soft limit to it), the client side needs one descriptor per connection.
    {
        rlimit want{};
        want.rlim_cur = want.rlim_max = rlim_t(std::max(opt.hosts, opt.registrations) * 2 + 10000);
        rlimit have{};
        ::getrlimit(RLIMIT_NOFILE, &have);
        if (have.rlim_max < want.rlim_max && ::setrlimit(RLIMIT_NOFILE, &want) != 0) {
            want.rlim_cur = want.rlim_max = have.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &want);
        } else if (have.rlim_max >= want.rlim_max) {
            have.rlim_cur = have.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &have);
        }
    }
    {
        std::ofstream ports("/proc/sys/net/ipv4/ip_local_port_range");
        ports << "1024 65535";  // this namespace's own setting
    }

    Summary out;
    const double calibration = Calibration();
    char head[256];
    std::snprintf(head, sizeof head,
                  "orlith-signal load: %u cores, calibration (100k JSON parse+dump of a candidate) %.1f ms, "
                  "%d instance(s)%s, server on CPU %d..%d, %d client threads",
                  std::thread::hardware_concurrency(), calibration, opt.instances, opt.redis ? " with Redis" : "",
                  opt.serverCpu, opt.serverCpu + opt.instances - 1, opt.threads);
    out.Line(head);
    out.out["cores"] = std::thread::hardware_concurrency();
    out.out["calibration_ms"] = calibration;
    out.out["instances"] = opt.instances;
    out.out["redis"] = opt.redis;
    out.out["server"] = opt.server;

    Target target;
    target.opt = opt;
    target.Start();
    {
        Pool pool(opt.threads, opt.firstClientCpu);
        auto want = [&](const char* s) { return opt.scenario == "all" || opt.scenario == s; };
        if (want("register")) {
            out.out["registrations"] = RunRegistrations(pool, target, opt.registrations, 400, out);
        }
        if (want("relay")) {
            json relays = json::array();
            // The machine's own latency floor right now: a load the server hardly notices.
            {
                std::string error;
                if (SetUpCouples(pool, target, 10, &error)) {
                    RelayResult r = RunRelay(pool, target, 1000, 0, opt.seconds);
                    char line[256];
                    std::snprintf(
                        line, sizeof line,
                        "latency floor (10 couples, 1000 msgs/s): p50 %.2f ms, p99 %.2f ms [machine busy %.0f%%, "
                        "steal %.0f%%]",
                        r.p50, r.p99, r.busyPercent, r.stealPercent);
                    out.Line(line);
                    out.out["latency_floor"] = {{"p50_ms", r.p50},
                                                {"p99_ms", r.p99},
                                                {"machine_busy_percent", r.busyPercent},
                                                {"machine_steal_percent", r.stealPercent}};
                }
                CloseAll(pool);
            }
            for (int couples : opt.couples) {
                std::string error;
                if (!SetUpCouples(pool, target, couples, &error)) {
                    out.Line("relay: " + error);
                    CloseAll(pool);
                    continue;
                }
                auto report = [&](const char* mode, double rate, const RelayResult& r) {
                    char line[320];
                    std::snprintf(line, sizeof line,
                                  "relay %4d couples, %-9s offered %7.0f/s: %7.0f msgs/s, p50 %.2f ms, p99 %.2f ms, "
                                  "p99.9 %.2f ms, server CPU %.1f us/msg%s [machine busy %.0f%%, steal %.0f%%]",
                                  couples, mode, r.offered, r.achieved, r.p50, r.p99, r.p999, r.cpuUsPerMsg,
                                  opt.redis ? (" + redis " + std::to_string(r.redisCpuUsPerMsg) + " us").c_str() : "",
                                  r.busyPercent, r.stealPercent);
                    out.Line(line);
                    relays.push_back({{"couples", couples},
                                      {"mode", mode},
                                      {"offered_per_second", r.offered},
                                      {"relayed_per_second", r.achieved},
                                      {"p50_ms", r.p50},
                                      {"p99_ms", r.p99},
                                      {"p999_ms", r.p999},
                                      {"server_cpu_us_per_message", r.cpuUsPerMsg},
                                      {"redis_cpu_us_per_message", r.redisCpuUsPerMsg},
                                      {"machine_busy_percent", r.busyPercent},
                                      {"machine_steal_percent", r.stealPercent}});
                    (void)rate;
                };
                if (opt.saturate) {
                    RelayResult r = RunRelay(pool, target, 0, couples >= 100 ? 2 : 16, opt.seconds);
                    report("saturated", 0, r);
                }
                for (int rate : opt.rates) {
                    RelayResult r = RunRelay(pool, target, rate, 0, opt.seconds);
                    report("open-loop", rate, r);
                }
                CloseAll(pool);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            out.out["relay"] = relays;
        }
        if (want("burst")) {
            // Relays at a steady rate among 100 couples while a burst of hosts registers.
            std::string error;
            if (SetUpCouples(pool, target, 100, &error)) {
                std::atomic<bool> burstDone{false};
                json burst;
                std::thread registering([&] {
                    Pool regPool(2, opt.firstClientCpu + opt.threads);
                    Summary quiet;
                    burst = RunRegistrations(regPool, target, 3000, 200, quiet, 1);
                    burstDone = true;
                });
                RelayResult r = RunRelay(pool, target, 5000, 0, opt.seconds);
                registering.join();
                char line[256];
                std::snprintf(line, sizeof line,
                              "relay at 5000/s among 100 couples during a burst of 3000 registrations: %.0f msgs/s, "
                              "p50 %.2f ms, p99 %.2f ms; registrations %.0f /s",
                              r.achieved, r.p50, r.p99, burst["new"]["per_second"].get<double>());
                out.Line(line);
                out.out["burst"] = {
                    {"relayed_per_second", r.achieved}, {"p50_ms", r.p50}, {"p99_ms", r.p99}, {"registrations", burst}};
            } else {
                out.Line("burst: " + error);
            }
            CloseAll(pool);
        }
        if (want("hosts")) {
            // A fresh server, so that memory freed by the runs before does not hide what hosts cost.
            for (int i = 0; i < opt.instances; ++i) {
                target.servers[size_t(i)]->Stop();
                target.StartInstance(i);
            }
            out.out["hosts"] = RunHosts(pool, target, opt.hosts, out);
        }
    }
    target.Stop();
    if (opt.json) std::printf("%s\n", out.out.dump(2).c_str());
    return out.out.contains("hosts") && out.out["hosts"].contains("server_died") ? 1 : 0;
}
