#include "support/ProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace orlith::test::proc {
namespace {

// The whole content of a /proc file, read with plain syscalls (environ and cmdline hold NULs).
std::string ReadProcFile(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// The fields of a NUL-separated /proc file (environ, cmdline); a final NUL ends the last field.
std::vector<std::string> NulSeparated(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string ReadLink(const std::string& link) {
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool ParseStat(pid_t pid, Info& info) {
    const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid pgrp ...": comm may itself hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = '?';
    long ppid = 0, pgid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &ppid, &pgid) != 3) return false;
    info.pid = pid;
    info.state = state;
    info.ppid = static_cast<pid_t>(ppid);
    info.pgid = static_cast<pid_t>(pgid);
    return true;
}

}  // namespace

std::vector<Info> List() {
    std::vector<Info> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        Info info;
        if (ParseStat(static_cast<pid_t>(pid), info)) out.push_back(info);
    }
    closedir(d);
    return out;
}

std::vector<pid_t> Descendants(const std::vector<Info>& all, pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& p : all) children.emplace(p.ppid, p.pid);
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    std::set<pid_t> seen{root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(parent);
        for (auto it = b; it != e; ++it) {
            if (!seen.insert(it->second).second) continue;
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

bool HasEnvEntry(pid_t pid, const std::string& entry) {
    for (const auto& e : NulSeparated(ReadProcFile("/proc/" + std::to_string(pid) + "/environ")))
        if (e == entry) return true;
    return false;
}

std::string CommandLine(pid_t pid) {
    std::string cmd;
    for (const auto& a : Arguments(pid)) cmd += (cmd.empty() ? "" : " ") + a;
    if (cmd.empty()) {
        std::string comm = ReadProcFile("/proc/" + std::to_string(pid) + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        cmd = "[" + comm + "]";
    }
    return cmd;
}

std::vector<std::string> Arguments(pid_t pid) {
    return NulSeparated(ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline"));
}

std::string Executable(pid_t pid) {
    return ReadLink("/proc/" + std::to_string(pid) + "/exe");
}

std::string WorkingDir(pid_t pid) {
    return ReadLink("/proc/" + std::to_string(pid) + "/cwd");
}

std::vector<pid_t> WaitGone(const std::function<std::vector<pid_t>()>& find, std::chrono::milliseconds bound,
                            const std::function<void()>& reap, int sig) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::set<pid_t> signalled;
    for (;;) {
        if (reap) reap();
        auto pids = find();
        if (pids.empty()) return pids;
        if (sig != 0)
            for (pid_t p : pids)
                if (signalled.insert(p).second) kill(p, sig);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return pids;
        // Wake as soon as any of them exits, then look again: the rest may have forked.
        std::vector<pollfd> fds;
        for (pid_t p : pids) {
            const int fd = static_cast<int>(syscall(SYS_pidfd_open, p, 0));
            if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
        }
        // A pid without a pidfd has just gone: look again at once.
        if (fds.size() == pids.size()) poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        for (auto& f : fds) close(f.fd);
    }
}

std::vector<pid_t> EndAll(const std::function<std::vector<pid_t>()>& find, std::chrono::milliseconds grace,
                          const std::function<void()>& reap) {
    if (WaitGone(find, grace, reap, SIGTERM).empty()) return {};
    return WaitGone(find, grace, reap, SIGKILL);
}

}  // namespace orlith::test::proc
