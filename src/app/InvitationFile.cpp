#include "app/InvitationFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/Log.h"

namespace brelin {

namespace {
constexpr const char* kTag = "Brelin";

void LogFailure(const std::string& what, const std::string& path, int error) {
    std::ostringstream msg;
    msg << "Cannot " << what << " invitation file " << path << ": " << std::strerror(error);
    Log(Warn, kTag, msg.str());
}
}  // namespace

InvitationFile::InvitationFile(std::string path) : path_(std::move(path)) {}

InvitationFile::~InvitationFile() {
    Remove();
}

bool InvitationFile::Write(const std::string& deskId, const std::string& pin, const std::string& server) {
    if (path_.empty()) return false;
    nlohmann::json j = {{"deskId", deskId}, {"pin", pin}, {"server", server}};
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    // The temporary file sits beside the target so the rename stays on one file system.
    std::vector<char> temp(path_.begin(), path_.end());
    const char suffix[] = ".tmp-XXXXXX";
    temp.insert(temp.end(), suffix, suffix + sizeof suffix);  // with its terminating zero
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);        // created with mode 0600
    if (fd < 0) {
        LogFailure("create", path_, errno);
        return false;
    }
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    int error = ok ? 0 : errno;
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.data(), path_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.data());
        LogFailure("write", path_, error);
        return false;
    }
    if (!written_) {
        std::ostringstream msg;
        msg << "Invitation (Desk ID " << deskId << ") written to " << path_;
        Log(Info, kTag, msg.str());
    }
    written_ = true;
    return true;
}

void InvitationFile::Remove() {
    if (!written_) return;
    written_ = false;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) LogFailure("remove", path_, errno);
}

}  // namespace brelin
