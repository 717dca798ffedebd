#pragma once

#include <string>

namespace brelin {

// The folder holding the running executable (from /proc/self/exe), without a trailing slash;
// "." when it cannot be read.
std::string ExecutableDir();

// The per-user application data folder: LOCALAPPDATA when set and non-empty, otherwise
// XDG_DATA_HOME when set and non-empty, otherwise ~/.local/share (HOME, then the password entry).
std::string UserDataDir();

// a + "/" + b, without doubling a slash.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace brelin
