#include "base/Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace brelin {
namespace {

struct LevelStyle {
    const char* text;
    const char* colour;
};

LevelStyle StyleFor(LogLevel level) {
    switch (static_cast<int>(level)) {
        case 0:
            return {"DEBUG", "[36m"};
        case 1:
            return {"INFO ", "[32m"};
        case 2:
            return {"WARN ", "[33m"};
        case 3:
            return {"ERROR", "[31m"};
        default:
            return {"INFO", "[32m"};
    }
}

struct LogState {
    std::mutex mutex;
    bool fileTried = false;
    std::FILE* file = nullptr;  // kept open until the process exits
    LogObserver observer;
};

LogState& State() {
    static LogState* state = new LogState;  // never destroyed: threads may log during exit
    return *state;
}

}  // namespace

namespace logdetail {

std::string FormatLine(LogLevel level, std::string_view tag, std::string_view message, long long unixMillis) {
    long long seconds = unixMillis / 1000;
    long long millis = unixMillis - seconds * 1000;
    if (millis < 0) {  // times before 1970 still get a 0..999 fraction
        millis += 1000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    char ms[24];
    std::snprintf(ms, sizeof ms, "%03lld", millis);

    std::string line;
    line.reserve(32 + tag.size() + message.size());
    line += '[';
    line += clock;
    line += '.';
    line += ms;
    line += "] [";
    line += StyleFor(level).text;
    line += "] [";
    line += tag;
    line += "] ";
    line += message;
    return line;
}

}  // namespace logdetail

void Log(LogLevel level, std::string_view tag, std::string_view message) {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);

    auto now = std::chrono::system_clock::now();
    long long unixMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string line = logdetail::FormatLine(level, tag, message, unixMillis);

    std::string console;
    console.reserve(line.size() + 16);
    console += '\x1b';
    console += StyleFor(level).colour;
    console += line;
    console += "\x1b[0m\n";
    std::fwrite(console.data(), 1, console.size(), stdout);
    std::fflush(stdout);

    if (!state.fileTried) {
        state.fileTried = true;
        // Append mode: two runs in one folder share the file; other processes may open it too.
        state.file = std::fopen("Orlith.log", "a");
    }
    if (state.file) {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), state.file);
        std::fflush(state.file);
    }
    if (state.observer) state.observer(level, tag, message);
}

void SetLogObserver(LogObserver observer) {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.observer = std::move(observer);
}

}  // namespace brelin
