#pragma once

// The browser viewer's files, served on the signaling server's own listener. The folder's regular
// files are read once at start (names of letters, digits, '.', '-' and '_' only; no subfolders),
// so a request can only ever name one of them: nothing of a request reaches the file system.

#include <cstddef>
#include <map>
#include <string>

namespace brelin::server {

struct StaticResponse {
    int status = 404;
    std::string contentType;
    const std::string* body = nullptr;  // null for a status without a body
    bool headOnly = false;
};

class StaticFiles {
public:
    static constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
    static constexpr size_t kMaxFiles = 64;

    // Reads the folder; false with error set when it cannot be read or holds no index.html.
    bool Load(const std::string& folder, std::string& error);

    // The response to a request line: GET or HEAD of "/" (index.html) or "/NAME"; a query is
    // ignored. 405 for other methods, 404 for unknown names.
    StaticResponse Lookup(const std::string& method, const std::string& target) const;

    size_t fileCount() const { return files_.size(); }

    // Headers every response carries: a strict content security policy (scripts and the worker
    // from this origin only, WebAssembly compilation for the zstd decoder, connections to this
    // origin and to data: URLs for the decoder's module), no sniffing, no framing, no referrer.
    static const char* ContentSecurityPolicy();
    static std::string ContentTypeFor(const std::string& name);

private:
    struct File {
        std::string contentType;
        std::string body;
    };
    std::map<std::string, File> files_;
    std::string notFound_ = "Not found\n";
    std::string notAllowed_ = "Method not allowed\n";
};

}  // namespace brelin::server
