#pragma once

// The layer's internal logging: every message is filtered by the level given to InitLogger.

#include <sstream>
#include <string>

#include "base/Clock.h"
#include "base/LogLimiter.h"
#include "rtc/Common.h"

namespace brelin::rtc::detail {

bool LogEnabled(LogLevel level);
void LogMessage(LogLevel level, const std::string& message);

// The budget of one kind of warning that a peer can trigger with every packet or message (see
// LogLimiter), written through this layer's log like every other line of it.
class RemoteWarning : public ::brelin::LogLimiter {
public:
    explicit RemoteWarning(std::string kind)
        : ::brelin::LogLimiter(std::move(kind), kDefaultBurst, kDefaultIntervalMicros,
                               [](::brelin::LogLevel, std::string_view, std::string_view message) {
                                   LogMessage(LogLevel::Warning, std::string(message));
                               }) {}
    bool admit() { return Admit(::brelin::Warn, "rtc", ::brelin::SteadyMicros()); }
};

}  // namespace brelin::rtc::detail

// Builds the message only when its level is enabled.
#define RTC_LOG(level, expr)                                             \
    do {                                                                 \
        if (::brelin::rtc::detail::LogEnabled(level)) {                  \
            std::ostringstream rtc_log_os_;                              \
            rtc_log_os_ << expr;                                         \
            ::brelin::rtc::detail::LogMessage(level, rtc_log_os_.str()); \
        }                                                                \
    } while (0)
#define RTC_ERROR(expr) RTC_LOG(::brelin::rtc::LogLevel::Error, expr)
#define RTC_WARN(expr) RTC_LOG(::brelin::rtc::LogLevel::Warning, expr)
#define RTC_INFO(expr) RTC_LOG(::brelin::rtc::LogLevel::Info, expr)
#define RTC_DEBUG(expr) RTC_LOG(::brelin::rtc::LogLevel::Debug, expr)
// A warning caused by what the peer sent, written at the bounded rate of its RemoteWarning.
#define RTC_WARN_REMOTE(limiter, expr)                                                                  \
    do {                                                                                                \
        if (::brelin::rtc::detail::LogEnabled(::brelin::rtc::LogLevel::Warning) && (limiter).admit()) { \
            std::ostringstream rtc_log_os_;                                                             \
            rtc_log_os_ << expr;                                                                        \
            ::brelin::rtc::detail::LogMessage(::brelin::rtc::LogLevel::Warning, rtc_log_os_.str());     \
        }                                                                                               \
    } while (0)
#define RTC_VERBOSE(expr) RTC_LOG(::brelin::rtc::LogLevel::Verbose, expr)
