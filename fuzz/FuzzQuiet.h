#pragma once

// The protocol code logs through the process logger, which writes standard output and appends to
// "Orlith.log" in the working folder. Millions of fuzz inputs would fill both, so a fuzz target
// sends standard output to /dev/null and occupies the log file's name with a folder, which the
// logger treats as a log it cannot open (its file sink then stays off).

#include <sys/stat.h>

#include <cstdio>

namespace brelin::fuzz {

inline void SilenceLog() {
    std::FILE* devnull = std::freopen("/dev/null", "w", stdout);
    (void)devnull;
    ::mkdir("Orlith.log", 0700);
}

}  // namespace brelin::fuzz
