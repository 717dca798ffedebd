#pragma once

// Captures what the process writes to standard output (where Log prints every line) for the
// lifetime of the object.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/TestSupport.h"

namespace orlith::test {

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        int fd = ::open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    // Everything captured is written to the real standard output afterwards, so test
    // failures reported meanwhile are not lost.
    ~StdoutCapture() {
        std::string text = Text();
        ::dup2(saved_, 1);
        ::close(saved_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Text() {
        std::fflush(stdout);
        return ReadFile(dir_.file("stdout"));
    }
    bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }

private:
    TempDir dir_;
    int saved_ = -1;
};

}  // namespace orlith::test
