#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/ProcessTree.h"

extern char** environ;

namespace orlith::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orlith-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ChildProcess::~ChildProcess() {
    Stop();
}

namespace {

// argv[0] resolved on PATH as execvp would, done before fork so the child only calls execve.
std::string ResolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

std::string NewMark() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "ORLITH_TEST_CHILD=" + std::to_string(getpid()) + "." + std::to_string(++counter) + "." +
           std::to_string(now);
}

}  // namespace

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int stdoutFd,
                         int stderrFd) {
    if (argv.empty()) return false;
    Stop();
    const std::string program = ResolveProgram(argv[0]);
    if (program.empty()) return false;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const std::string mark = NewMark();
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<std::string> added = extraEnv;
    added.push_back(mark);
    for (auto& e : added) {
        auto eq = e.find('=');
        std::string key = e.substr(0, eq + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; });
        envStrings.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The child reports a failed execve through this pipe; a successful one closes it.
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until execve: the test process has other threads.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        if (stdoutFd >= 0) dup2(stdoutFd, 1);
        if (stderrFd >= 0) dup2(stderrFd, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), args.data(), envp.data());
        int err = errno;
        ssize_t ignored = write(errPipe[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(errPipe[1]);
    if (pid < 0) {
        close(errPipe[0]);
        return false;
    }
    // Also from this side, so that a Stop() right after Start() finds the group in place.
    setpgid(pid, pid);
    int err = 0;
    ssize_t n;
    do {
        n = read(errPipe[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status;
        waitpid(pid, &status, 0);
        return false;
    }
    pid_ = pid;
    mark_ = mark;
    return true;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + bound;
    // A pidfd becomes readable when the child exits, so the wait needs no polling interval.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            if (pidfd >= 0) close(pidfd);
            pid_ = -1;
            return status;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (pidfd >= 0) close(pidfd);
    return std::nullopt;
}

std::vector<pid_t> ChildProcess::Remaining() const {
    const auto all = proc::List();
    std::set<pid_t> ours;
    if (pid_ > 0) {
        // The leader is not reaped until the end, so its number still names its group.
        for (const auto& p : all)
            if (p.pid == pid_ || p.pgid == pid_) ours.insert(p.pid);
        for (pid_t d : proc::Descendants(all, pid_)) ours.insert(d);
    }
    std::vector<pid_t> out;
    const pid_t self = getpid();
    for (const auto& p : all) {
        if (!p.alive() || p.pid == self) continue;
        if (ours.count(p.pid) || proc::HasEnvEntry(p.pid, mark_)) out.push_back(p.pid);
    }
    return out;
}

void ChildProcess::Stop() {
    if (mark_.empty()) return;
    proc::EndAll([this] { return Remaining(); }, std::chrono::milliseconds(3000));
    if (pid_ > 0) {
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    mark_.clear();
}

XvfbServer::XvfbServer(int width, int height, int depth, std::vector<std::string> extraArgs) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // The write end must survive exec: clear its close-on-exec flag in a duplicate.
    int writeFd = fcntl(fds[1], F_DUPFD, 10);
    close(fds[1]);
    std::vector<std::string> argv = {
        "Xvfb",     "-displayfd", std::to_string(writeFd),
        "-noreset", "-nolisten",  "tcp",
        "-screen",  "0",          std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth)};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    bool started = process_.Start(argv, {}, devnull, devnull);
    close(writeFd);
    if (devnull >= 0) close(devnull);
    if (!started) {
        close(fds[0]);
        error_ = "cannot start Xvfb (is the xvfb package installed?)";
        return;
    }
    // Xvfb writes the display number and a newline once it accepts connections.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
            if (number.find('\n') != std::string::npos) break;
        } else if (!process_.running()) {
            break;
        }
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
        process_.Stop();
        return;
    }
    display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
    process_.Stop();
}

std::string SourceDir() {
    const char* v = std::getenv("ORLITH_SOURCE_DIR");
    return v && *v ? v : ".";
}

std::string BuildDir() {
    const char* v = std::getenv("ORLITH_BUILD_DIR");
    return v && *v ? v : ".";
}

std::optional<std::string> CorpusDir() {
    std::string dir;
    if (const char* v = std::getenv("ORLITH_CORPUS"); v && *v)
        dir = v;
    else
        dir = SourceDir() + "/../shared/corpus";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return std::filesystem::canonical(dir, ec).string();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orlith::test

#include "base/Log.h"

namespace orlith::test {

LogCapture::LogCapture() {
    brelin::SetLogObserver([this](brelin::LogLevel level, std::string_view tag, std::string_view msg) {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(std::to_string(static_cast<int>(level)) + "|" + std::string(tag) + "|" + std::string(msg));
        cv_.notify_all();
    });
}

LogCapture::~LogCapture() {
    brelin::SetLogObserver(nullptr);
}

std::vector<std::string> LogCapture::lines() {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
}

bool LogCapture::Contains(const std::string& fragment) {
    std::lock_guard<std::mutex> l(m_);
    for (auto& s : lines_)
        if (s.find(fragment) != std::string::npos) return true;
    return false;
}

bool LogCapture::WaitFor(const std::string& fragment, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] {
        for (auto& s : lines_)
            if (s.find(fragment) != std::string::npos) return true;
        return false;
    });
}

}  // namespace orlith::test
