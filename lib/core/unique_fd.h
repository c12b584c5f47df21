// Owner of one file descriptor: closes it when the owner goes, so no early
// return can leak it.
#pragma once

#include <unistd.h>

#include <utility>

namespace torvexauth::internal {

class UniqueFD {
  public:
    UniqueFD() noexcept = default;
    explicit UniqueFD(int fd) noexcept : fd_(fd) {}
    UniqueFD(UniqueFD&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFD& operator=(UniqueFD&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFD(const UniqueFD&) = delete;
    UniqueFD& operator=(const UniqueFD&) = delete;
    ~UniqueFD() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Closes now and reports close's own result (0, or -1 with errno set), for
    // callers where a failed close means data may not have been written.
    int close() noexcept {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

    void reset() noexcept { (void)close(); }

    // Gives the descriptor up to another owner, for example a directory stream.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

}  // namespace torvexauth::internal
