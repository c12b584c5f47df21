// Other users for tests of ownership: numeric user ids that no account uses,
// switched to in a child process (no accounts are created), and folders,
// files and links planted as belonging to them. Switching and giving things
// away need root; tests that need it skip otherwise.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "test_env.h"

namespace torvexauth::test {

inline bool runningAsRoot() {
    return ::geteuid() == 0;
}

// The first user id from `from` on that has no account entry.
inline uid_t unusedUid(uid_t from) {
    while (::getpwuid(from) != nullptr) ++from;
    return from;
}

// Two users that exist nowhere but in the file system: the one whose
// credentials are at stake and another one, who plants things for them.
struct TwoUsers {
    uid_t victim = unusedUid(48300);
    uid_t other = unusedUid(victim + 1);
};

// In a child process: becomes `uid` (with the group of the same number and no
// supplementary groups), as `setpriv --reuid/--regid/--clear-groups` does.
inline bool becomeUser(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Folders, files and links made with a given owner and mode (root gives them
// away; anyone else can only make them their own).
inline void giveTo(const std::string& path, uid_t owner) {
    if (!runningAsRoot()) return;
    if (::lchown(path.c_str(), owner, owner) != 0) throw std::runtime_error("lchown " + path);
}

inline void makeFolder(const std::string& path, mode_t mode, uid_t owner) {
    std::filesystem::create_directories(path);
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
    giveTo(path, owner);
}

inline void makeFile(const std::string& path, const std::string& content, mode_t mode,
                     uid_t owner) {
    writeFile(path, content);
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
    giveTo(path, owner);
}

inline void makeLink(const std::string& path, const std::string& target, uid_t owner) {
    std::filesystem::create_symlink(target, path);
    giveTo(path, owner);
}

inline uid_t ownerOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
}

// A process of `uid` that holds the flock on `lockPath` until released, or
// nothing when it could not take the lock.
inline std::unique_ptr<ChildProcess> holdLockAs(uid_t uid, const std::string& lockPath) {
    auto holder = std::make_unique<ChildProcess>([&](ChildLink& link) {
        if (!becomeUser(uid)) return 10;
        const int fd = ::open(lockPath.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 11;
        link.ready();
        link.awaitRelease();
        return 0;
    });
    if (!holder->waitUntilReady()) return nullptr;
    return holder;
}

// `text` with every mark replaced by its value, e.g. {{"{dir}", "/tmp/x"}}.
inline std::string replaceMarks(std::string text,
                                const std::vector<std::pair<std::string, std::string>>& marks) {
    for (const auto& [mark, value] : marks) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

// What other users plant: a credentials file of their own, and a file of
// the victim's that a planted link points at.
inline const std::string kPlantedText =
    R"({"updated": "2024-05-01T09:00:00Z", "email": "planted"})";
inline const std::string kShellStartUp = "export PATH=$HOME/bin:$PATH\n";

}  // namespace torvexauth::test
