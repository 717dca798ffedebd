#pragma once

#include <string>
#include <string_view>

namespace brelin {

enum LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The one logging entry point. Writes one line with local wall-clock time, level and tag to
// standard output (coloured) and to "Orlith.log" in the current directory. Thread-safe; every
// line is flushed before the call returns. Levels outside 0..3 print as "INFO".
void Log(LogLevel level, std::string_view tag, std::string_view message);

namespace logdetail {
// The line as written to the file, without the trailing newline: exposed for tests.
std::string FormatLine(LogLevel level, std::string_view tag, std::string_view message, long long unixMillis);
}  // namespace logdetail

}  // namespace brelin
