// Runs a program as a child process with its standard output and standard
// error captured apart, and a bound on the wait: a program that hangs is
// killed and the run says so, so a test fails in seconds instead of hanging.
//
//     ProgramRun run = runProgram("/path/to/prog", {"status", "--json"},
//                                 {{"NO_COLOR", "1"}, {"TERM", std::nullopt}});
//     EXPECT_EQ(run.code, 0);
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "test_namespace.h"

namespace torvexauth::test {

// The result of one run; when timedOut is set the child was killed, so code stays -1 and out and
// err hold only what arrived before the kill.
struct ProgramRun {
    int code = -1;  // the exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
    bool timedOut = false;
};

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Forks, points the child's output and error at two pipes, then reads both pipes in the parent
// until each reaches end of file or the deadline passes, and finally reaps the child.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const EnvChanges& env = {},
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child: the write ends become its output and error, and standard input is closed so it
    // cannot wait on the test's input.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
        ::close(STDIN_FILENO);
        // Applied after the fork, so only the child's environment changes, never the test's;
        // std::nullopt unsets the name.
        for (const auto& [name, value] : env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    ProgramRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // Counts pipes not yet at end of file; reading ends only when both writers are closed.
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Waits at most the time left; a timeout returns 0 and the loop checks the deadline again.
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe has fd -1, which poll skips, leaving its revents 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a timeout or poll error a pipe may still be open.
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, e.g. the SIGKILL above, leaves code at -1.
    if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
    return run;
}

}  // namespace torvexauth::test
