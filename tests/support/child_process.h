// Runs a piece of a test in a forked child process, for behaviour that only
// shows across processes (file locks, exit statuses, resource limits, a
// process killed mid-way) or that would disturb the test process itself
// (changing user id, ending the process).
//
//     ChildProcess child([](ChildLink& link) {
//         takeSomeLock();
//         link.ready();          // parent's waitUntilReady() returns
//         link.awaitRelease();   // until the parent calls release()
//         return 0;              // the child's exit status
//     });
//     child.waitUntilReady();
//     ...
//     child.release();
//     EXPECT_EQ(child.wait().code, 0);
//
// The child's standard output is captured and returned by wait(). A child
// still running when the object goes is killed and reaped. gtest assertions
// do not report from the child: let the body return a status instead.
// Children share no pipes by design only when started one at a time: a child
// started while another runs inherits the other's pipe ends.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include "test_namespace.h"

namespace torvexauth::test {

// The child's side of the two hand-shake pipes.
class ChildLink {
  public:
    ChildLink(int readyFD, int releaseFD) : readyFD_(readyFD), releaseFD_(releaseFD) {}
    void ready() {
        const char byte = 1;
        while (::write(readyFD_, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    // Returns when the parent calls release() or goes away.
    void awaitRelease() {
        char byte;
        while (::read(releaseFD_, &byte, 1) < 0 && errno == EINTR) {
        }
    }

  private:
    int readyFD_;
    int releaseFD_;
};

struct ChildExit {
    bool exited = false;  // ended by exit/_exit (code is valid)
    int code = -1;
    int signal = 0;       // the signal that ended it, if any
    std::string output;   // everything it wrote to standard output
    long peakKiB = 0;     // its peak resident memory (ru_maxrss)
    bool killed = false;  // by waitAtMost, when the bound passed
};

class ChildProcess {
  public:
    explicit ChildProcess(const std::function<int(ChildLink&)>& body) {
        int ready[2], release[2], out[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0 || ::pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::fflush(nullptr);  // nothing buffered may be written twice
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            ::close(out[0]);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[1]);
            ChildLink link(ready[1], release[0]);
            int status = 127;
            try {
                status = body(link);
            } catch (...) {
            }
            std::fflush(nullptr);
            ::_exit(status);
        }
        ::close(ready[1]);
        ::close(release[0]);
        ::close(out[1]);
        readyFD_ = ready[0];
        releaseFD_ = release[1];
        outFD_ = out[0];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            if (!reaped_) ::kill(pid_, SIGKILL);
            (void)wait();
        }
        closeFD(readyFD_);
        closeFD(releaseFD_);
        closeFD(outFD_);
    }

    pid_t pid() const { return pid_; }

    // True once the child called ready(); false if it ended without doing so.
    bool waitUntilReady() {
        char byte;
        ssize_t n;
        while ((n = ::read(readyFD_, &byte, 1)) < 0 && errno == EINTR) {
        }
        return n == 1;
    }

    void release() { closeFD(releaseFD_); }

    void kill(int sig) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }

    // True once the child has ended; does not block. Meant for loops that
    // work alongside the child, for children that print little (a child
    // blocked on a full output pipe never ends).
    bool finished() {
        if (reaped_) return true;
        if (pid_ <= 0) return true;
        reaped_ = ::wait4(pid_, &status_, WNOHANG, &usage_) == pid_;
        return reaped_;
    }

    // As wait(), but a child still running after `bound` is killed first
    // (and reported so), for children that a fault could keep running.
    ChildExit waitAtMost(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!finished() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool late = !finished();
        if (late) kill(SIGKILL);
        ChildExit result = wait();
        result.killed = late;
        return result;
    }

    // Collects the child's output until it closes it, then reaps the child.
    ChildExit wait() {
        ChildExit result;
        if (pid_ <= 0) return result;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(outFD_, buffer, sizeof buffer)) != 0) {
            if (n < 0 && errno != EINTR) break;
            if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
        }
        int status = status_;
        while (!reaped_ && ::wait4(pid_, &status, 0, &usage_) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        result.peakKiB = usage_.ru_maxrss;
        result.exited = WIFEXITED(status);
        result.code = result.exited ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return result;
    }

  private:
    static void closeFD(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    struct rusage usage_ {};
    int readyFD_ = -1;
    int releaseFD_ = -1;
    int outFD_ = -1;
};

}  // namespace torvexauth::test
