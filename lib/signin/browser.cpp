#include "signin/browser.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace torvexauth::internal {

std::optional<BrowserChoice> chooseBrowser(const char* value) {
    if (value == nullptr) return std::nullopt;
    const std::string name = value;
    if (name.empty() || name == "none") return std::nullopt;
    if (name == "default") return BrowserChoice{"xdg-open", name};
    return BrowserChoice{name, name};
}

namespace {

// Where execvp would look for `program`: the program itself when it names a
// path, otherwise each folder of PATH in turn (an empty entry is the current
// folder). Worked out before fork(), where allocating is still allowed.
std::vector<std::string> candidatePaths(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    // NOLINTNEXTLINE(concurrency-mt-unsafe): env written only at start-up, before threads
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        candidates.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
        start = end + 1;
    }
    return candidates;
}

// Puts one signal back to its default action with the system call itself:
// the C library refuses to touch the two signals it keeps for its own
// threads, and a process started through posix_spawn has them ignored.
void defaultAction(int signal) {
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        std::uint64_t mask;
    } action{SIG_DFL, 0, nullptr, 0};
    (void)::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
}

// Runs in the grandchild, between fork() and exec: only async-signal-safe
// calls (no allocation: another thread of the caller may hold a lock).
[[noreturn]] void becomeBrowser(const std::vector<char*>& candidates, char* const* argv) {
    // Its own session: a terminal's ^C to the caller's group does not reach it.
    ::setsid();
    // Ignored signals stay ignored across exec (SIGPIPE, when an HTTP
    // library set that process-wide); handled ones are reset by exec itself.
    for (int signal = 1; signal < NSIG; ++signal) defaultAction(signal);
    sigset_t none;
    sigemptyset(&none);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): in the child after fork: one thread
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard streams on the null device; nothing else, whether or not it
    // was opened close-on-exec (the connection to the provider, the callback
    // server's sockets).
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (null != fd) ::dup2(null, fd);
    }
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    for (char* candidate : candidates) {
        if (candidate != nullptr) ::execve(candidate, argv, environ);
    }
    ::_exit(127);
}

}  // namespace

void launchDetached(const std::string& program, const std::string& argument) {
    const std::vector<std::string> paths = candidatePaths(program);
    std::vector<char*> candidates;
    candidates.reserve(paths.size() + 1);
    for (const std::string& path : paths) candidates.push_back(const_cast<char*>(path.c_str()));
    candidates.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                    nullptr};

    // Double fork: the intermediate child starts the browser and ends at once;
    // we reap it right away, and the browser, orphaned, is adopted by init (or
    // the nearest subreaper), which reaps it whenever it ends.
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        // _Fork: no fork handlers, which might wait for a lock that a thread
        // of the caller held at the first fork.
        if (::_Fork() == 0) becomeBrowser(candidates, argv);
        ::_exit(0);
    }
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace torvexauth::internal
