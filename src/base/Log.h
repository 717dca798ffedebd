#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brelin {

enum LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The one logging entry point. Writes one line with local wall-clock time, level and tag to
// standard output (coloured) and to "Orlith.log" in the current directory. Thread-safe; every
// line is flushed before the call returns. Levels outside 0..3 print as "INFO".
void Log(LogLevel level, std::string_view tag, std::string_view message);

// An extra sink that sees every line's parts after the console and file got them (tests use it to
// check log texts). Called under the log's mutex: it must not call Log. Pass nullptr to remove.
using LogObserver = std::function<void(LogLevel level, std::string_view tag, std::string_view message)>;
void SetLogObserver(LogObserver observer);

namespace logdetail {
// The line as written to the file, without the trailing newline: exposed for tests.
std::string FormatLine(LogLevel level, std::string_view tag, std::string_view message, long long unixMillis);
}  // namespace logdetail

}  // namespace brelin
