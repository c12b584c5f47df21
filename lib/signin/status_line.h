// One self-erasing status line on a terminal, shown while the user is expected
// to act elsewhere (approve a device, finish signing in in a browser):
//
//     Waiting for the sign-in to complete... 0:42
//
// It is redrawn in place once a second on its own thread and erased when the
// object goes, so the terminal is left as it was. On anything that is not a
// terminal nothing at all is written, so logs and pipes stay clean.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace torvexauth::internal {

class StatusLine {
  public:
    // Draws on `fd` (standard error in the library) when it is a terminal.
    explicit StatusLine(int fd = STDERR_FILENO);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;
    ~StatusLine();

    // The text for `elapsed`, as drawn; exposed for tests.
    static std::string text(std::chrono::seconds elapsed);

  private:
    void run();
    void draw(std::chrono::seconds elapsed);
    void erase();
    void put(const std::string& bytes);

    int fd_;
    bool escapes_ = false;  // the terminal understands ECMA-48 sequences
    bool colour_ = false;
    std::size_t drawnWidth_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread ticker_;
};

}  // namespace torvexauth::internal
