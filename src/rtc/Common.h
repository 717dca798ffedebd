#pragma once

// Types shared by every class of the WebRTC layer. The layer's public interface follows the
// shape of libdatachannel's C++ API (same class, method and callback names and meanings), so
// that session code reads like code written against that library.

#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace brelin::rtc {

using byte = std::byte;
using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };
using LogCallback = std::function<void(LogLevel level, std::string message)>;

}  // namespace brelin::rtc
