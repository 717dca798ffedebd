#pragma once

// The host's current invitation for scripts and unattended hosts: one JSON object with
// "deskId", "pin" and "server", rewritten each time the server issues a PIN. Written to a
// temporary file readable by its user only and renamed over the target, so a reader never sees
// half a file; removed when the program ends. The PIN is never logged.

#include <string>

namespace brelin {

class InvitationFile {
public:
    // An empty path turns every operation into nothing.
    explicit InvitationFile(std::string path);
    ~InvitationFile();
    InvitationFile(const InvitationFile&) = delete;
    InvitationFile& operator=(const InvitationFile&) = delete;

    bool enabled() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // False (with one log line) when the file cannot be written; an older one stays as it was.
    bool Write(const std::string& deskId, const std::string& pin, const std::string& server);
    // Removes the file if this process wrote it.
    void Remove();

private:
    std::string path_;
    bool written_ = false;
};

}  // namespace brelin
