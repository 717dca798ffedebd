#include "rtc/Global.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/Log.h"
#include "rtc/Logging.h"
#include "rtc/SctpTransport.h"

namespace brelin::rtc {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Warning)};
std::mutex g_callbackMutex;
std::shared_ptr<LogCallback> g_callback;

brelin::LogLevel ToProgramLevel(LogLevel level) {
    switch (level) {
        case LogLevel::Fatal:
        case LogLevel::Error:
            return brelin::Error;
        case LogLevel::Warning:
            return brelin::Warn;
        case LogLevel::Info:
            return brelin::Info;
        default:
            return brelin::Debug;
    }
}

}  // namespace

void InitLogger(LogLevel level, LogCallback callback) {
    g_level.store(static_cast<int>(level));
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    g_callback = callback ? std::make_shared<LogCallback>(std::move(callback)) : nullptr;
}

void SetSctpSettings(SctpSettings settings) {
    SctpTransport::SetSettings(std::move(settings));
}

namespace detail {

bool LogEnabled(LogLevel level) {
    int l = static_cast<int>(level);
    return l != 0 && l <= g_level.load(std::memory_order_relaxed);
}

void LogMessage(LogLevel level, const std::string& message) {
    std::shared_ptr<LogCallback> callback;
    {
        std::lock_guard<std::mutex> lock(g_callbackMutex);
        callback = g_callback;
    }
    if (callback) {
        (*callback)(level, message);
    } else {
        brelin::Log(ToProgramLevel(level), "rtc", message);
    }
}

}  // namespace detail
}  // namespace brelin::rtc
