#include "signaling/HostIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/Paths.h"

namespace brelin {

namespace {

void StripTrailing(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string HostIdentityPath() {
    std::string base = UserDataDir();
    if (base.empty()) return {};
    return JoinPath(JoinPath(base, "Orlith"), "host_identity.txt");
}

HostIdentity LoadHostIdentity() {
    HostIdentity id;
    std::string path = HostIdentityPath();
    if (path.empty()) return id;
    std::ifstream in(path, std::ios::binary);
    if (!in) return id;
    std::string deskId, token;
    if (!std::getline(in, deskId)) return id;
    if (!std::getline(in, token)) return id;
    StripTrailing(deskId);
    StripTrailing(token);
    id.deskId = deskId;
    id.token = token;
    return id;
}

void SaveHostIdentity(const std::string& deskId, const std::string& token) {
    std::string path = HostIdentityPath();
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

    // Written beside the file and renamed over it, so a crash mid-write never leaves a host
    // without its identity (a lost token means a new Desk ID).
    std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);  // an older file of the same name may have had wider permissions
    bool ok = WriteAll(fd, deskId + "\n" + token + "\n");
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace brelin
