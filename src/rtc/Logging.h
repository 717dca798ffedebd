#pragma once

// The layer's internal logging: every message is filtered by the level given to InitLogger.

#include <sstream>
#include <string>

#include "rtc/Common.h"

namespace brelin::rtc::detail {

bool LogEnabled(LogLevel level);
void LogMessage(LogLevel level, const std::string& message);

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
#define RTC_VERBOSE(expr) RTC_LOG(::brelin::rtc::LogLevel::Verbose, expr)
