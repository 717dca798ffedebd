#include "server/StaticFiles.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brelin::server {

namespace fs = std::filesystem;

namespace {

bool SafeName(const std::string& name) {
    if (name.empty() || name.size() > 128 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const char* StaticFiles::ContentSecurityPolicy() {
    return "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src 'self' data:; "
           "img-src 'self' data:; style-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string StaticFiles::ContentTypeFor(const std::string& name) {
    if (EndsWith(name, ".html")) return "text/html; charset=utf-8";
    if (EndsWith(name, ".js") || EndsWith(name, ".mjs")) return "text/javascript; charset=utf-8";
    if (EndsWith(name, ".css")) return "text/css; charset=utf-8";
    if (EndsWith(name, ".map") || EndsWith(name, ".json")) return "application/json";
    if (EndsWith(name, ".wasm")) return "application/wasm";
    if (EndsWith(name, ".png")) return "image/png";
    if (EndsWith(name, ".svg")) return "image/svg+xml";
    if (EndsWith(name, ".ico")) return "image/x-icon";
    return "application/octet-stream";
}

bool StaticFiles::Load(const std::string& folder, std::string& error) {
    files_.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        error = "cannot read the web folder " + folder + ": " + ec.message();
        return false;
    }
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(ec) || !SafeName(name)) continue;
        if (files_.size() == kMaxFiles) {
            error = "the web folder " + folder + " holds more than " + std::to_string(kMaxFiles) + " files";
            return false;
        }
        if (entry.file_size(ec) > kMaxFileBytes) {
            error = "web file " + name + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
            return false;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in && !in.eof()) {
            error = "cannot read web file " + entry.path().string();
            return false;
        }
        files_[name] = File{ContentTypeFor(name), body.str()};
    }
    if (!files_.count("index.html")) {
        error = "the web folder " + folder + " has no index.html";
        files_.clear();
        return false;
    }
    return true;
}

StaticResponse StaticFiles::Lookup(const std::string& method, const std::string& target) const {
    StaticResponse r;
    if (method != "GET" && method != "HEAD") {
        r.status = 405;
        r.contentType = "text/plain; charset=utf-8";
        r.body = &notAllowed_;
        return r;
    }
    r.headOnly = method == "HEAD";
    std::string path = target.substr(0, target.find_first_of("?#"));
    std::string name = path == "/" ? "index.html" : (path.size() > 1 && path[0] == '/' ? path.substr(1) : "");
    auto it = SafeName(name) ? files_.find(name) : files_.end();
    if (it == files_.end()) {
        r.status = 404;
        r.contentType = "text/plain; charset=utf-8";
        r.body = &notFound_;
        return r;
    }
    r.status = 200;
    r.contentType = it->second.contentType;
    r.body = &it->second.body;
    return r;
}

}  // namespace brelin::server
