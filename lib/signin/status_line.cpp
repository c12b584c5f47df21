#include "signin/status_line.h"

#include "core/env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace torvexauth::internal {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEraseLine = "\r\x1b[K";

}  // namespace

std::string StatusLine::text(std::chrono::seconds elapsed) {
    const long long total = elapsed.count();
    char clock[32];
    // NOLINTNEXTLINE(cert-err33-c): fits: 32 bytes hold two long longs
    std::snprintf(clock, sizeof clock, "%lld:%02lld", total / 60, total % 60);
    return std::string("Waiting for the sign-in to complete... ") + clock;
}

StatusLine::StatusLine(int fd) : fd_(fd) {
    if (::isatty(fd_) != 1) return;
    // A "dumb" terminal has no cursor control: redraw with a carriage return
    // and blank out with spaces instead.
    escapes_ = envOrEmpty("TERM") != "dumb";
    colour_ = colourWanted();
    // The first frame is drawn here, so the line is up before the caller
    // starts waiting; the thread takes over from the first tick.
    draw(std::chrono::seconds(0));
    ticker_ = std::thread([this] { run(); });
}

StatusLine::~StatusLine() {
    if (!ticker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
}

void StatusLine::run() {
    const auto start = start_;
    std::unique_lock lock(mutex_);
    for (std::chrono::seconds shown{0};;) {
        // Wake at the next whole second since the start, so the clock does
        // not drift with the time spent drawing.
        if (wake_.wait_until(lock, start + shown + std::chrono::seconds(1),
                             [this] { return stopping_; })) {
            break;
        }
        shown = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 start);
        draw(shown);
    }
    erase();
}

void StatusLine::draw(std::chrono::seconds elapsed) {
    const std::string line = text(elapsed);
    std::string bytes = "\r";
    if (colour_)
        bytes.append(kDim).append(line).append(kReset);
    else
        bytes += line;
    if (escapes_) bytes.append("\x1b[K");
    drawnWidth_ = line.size();
    put(bytes);
}

void StatusLine::erase() {
    if (escapes_)
        put(std::string(kEraseLine));
    else
        put("\r" + std::string(drawnWidth_, ' ') + "\r");
}

// Straight to the descriptor, not through stdio: standard error is unbuffered
// anyway, and this thread must not interleave inside another writer's buffer.
void StatusLine::put(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace torvexauth::internal
