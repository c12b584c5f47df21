#include "internal/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// Owns a posix_spawn file-actions object.
class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }

    bool ok() const { return ok_; }
    bool openNull(int fd, int flags) {
        return ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0) == 0;
    }
    // Closes every descriptor from `lowest` up in the child, whether or not
    // it was opened close-on-exec (a library's sockets often are not).
    bool closeFrom(int lowest) {
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Everything the intermediate child needs is prepared before fork(): in a
// process with other threads the child may only make async-signal-safe calls
// (and posix_spawnp, which glibc builds on clone and execve), never malloc.
struct LaunchPlan {
    FileActions actions;
    posix_spawnattr_t attributes{};
    bool attributesOk = false;
    char* argv[3] = {nullptr, nullptr, nullptr};

    LaunchPlan(const std::string& program, const std::string& argument)
        : argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr} {
        attributesOk = ::posix_spawnattr_init(&attributes) == 0;
        if (attributesOk) {
            // The browser must not inherit signals that the caller blocks or
            // ignores (an ignored SIGPIPE survives exec), nor die with the
            // caller's process group on a terminal's ^C.
            sigset_t none;
            sigemptyset(&none);
            ::posix_spawnattr_setsigmask(&attributes, &none);
            sigset_t all;
            sigfillset(&all);
            ::posix_spawnattr_setsigdefault(&attributes, &all);
            ::posix_spawnattr_setflags(
                &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
        }
    }
    LaunchPlan(const LaunchPlan&) = delete;
    LaunchPlan& operator=(const LaunchPlan&) = delete;
    ~LaunchPlan() {
        if (attributesOk) ::posix_spawnattr_destroy(&attributes);
    }

    bool ready() {
        return attributesOk && actions.ok() && actions.openNull(STDIN_FILENO, O_RDONLY) &&
               actions.openNull(STDOUT_FILENO, O_WRONLY) &&
               actions.openNull(STDERR_FILENO, O_WRONLY) && actions.closeFrom(STDERR_FILENO + 1);
    }
};

}  // namespace

void launchDetached(const std::string& program, const std::string& argument) {
    LaunchPlan plan(program, argument);
    if (!plan.ready()) return;

    // Double fork: the intermediate child starts the browser and ends at once;
    // we reap it right away, and the browser, orphaned, is adopted by init (or
    // the nearest subreaper), which reaps it whenever it ends.
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        pid_t browser;
        ::posix_spawnp(&browser, plan.argv[0], plan.actions.get(), &plan.attributes, plan.argv,
                       environ);
        ::_exit(0);
    }
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace torvexauth::internal
