#include "internal/store_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/json_decode.h"

namespace torvexauth::internal {

namespace {

template <class T>
Result<T> failure(int errnum, std::string_view what) {
    return {T{}, Error::system(errnum, what)};
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> readLink(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return failure<std::string>(errno, "readlink " + path);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return {std::string(buffer.data(), static_cast<std::size_t>(n)), {}};
        }
        buffer.resize(buffer.size() * 2);  // possibly cut short: try again larger
    }
}

// The file whose content is to be replaced: `path` itself, or the end of the
// chain of symbolic links starting there. Renaming over the link would turn
// it into a plain file and cut off whatever the user pointed it at. A
// dangling link resolves to the missing file it names, which is then created.
Result<std::string> resolveReplacementTarget(const std::string& path) {
    constexpr int kMaxLinkHops = 40;  // the kernel's own limit for a lookup
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return {current, {}};
            return failure<std::string>(errno, "lstat " + current);
        }
        if (!S_ISLNK(st.st_mode)) return {current, {}};
        Result<std::string> link = readLink(current);
        if (link.err) return link;
        current =
            link.value.starts_with('/') ? link.value : directoryOf(current) + "/" + link.value;
    }
    return failure<std::string>(ELOOP, "open " + path);
}

std::string tempPrefixFor(const std::string& target) {
    return "." + baseNameOf(target) + ".tmp-";
}

// A temporary file that is removed again unless it was renamed into place.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Creates it in `directory` with mode 0600 less the creation mask, the
    // mode a new credentials file must get.
    Error create(const std::string& directory, const std::string& prefix) {
        std::string pattern = directory + "/" + prefix + "XXXXXX";
        UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd) return Error::system(errno, "open " + pattern);
        fd_ = std::move(fd);
        path_ = std::move(pattern);
        return {};
    }

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    UniqueFd& descriptor() { return fd_; }

    // Called once the rename succeeded: the name now belongs to the target.
    void release() { path_.clear(); }

  private:
    UniqueFd fd_;
    std::string path_;
};

// Gives the new file the old one's mode and owner, so that replacing the
// file changes its content only. Setting the owner is attempted only when it
// differs; when the process may not give the file away, it still tries the
// group alone, which an owner may set to any group they belong to.
Error carryOverAttributes(const TempFile& temp, const struct stat& old) {
    struct stat current {};
    if (::fstat(temp.fd(), &current) != 0) return Error::system(errno, "stat " + temp.path());
    const bool sameOwner = current.st_uid == old.st_uid && current.st_gid == old.st_gid;
    if (!sameOwner && ::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) {
        if (errno != EPERM) return Error::system(errno, "chown " + temp.path());
        if (current.st_gid != old.st_gid) {
            (void)::fchown(temp.fd(), static_cast<uid_t>(-1), old.st_gid);
        }
    }
    // After the owner, since a change of owner may clear set-id bits.
    if (::fchmod(temp.fd(), old.st_mode & 07777) != 0) {
        return Error::system(errno, "chmod " + temp.path());
    }
    return {};
}

Error writeAll(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::system(errno, "write " + path);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes the rename itself durable. The new content is in place whatever
// happens here, so a failure is not reported.
void flushDirectory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Temporary files of writers that died before renaming them. Only a writer
// holding the lock creates one, so while we hold it every such file is debris.
void removeLeftoverTempFiles(const std::string& directory, const std::string& prefix) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) return;
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix)) leftovers.emplace_back(name);
    }
    for (const std::string& name : leftovers) ::unlink((directory + "/" + name).c_str());
}

}  // namespace

Result<std::string> readCredentialsFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failure<std::string>(errno, "open " + path);
    Result<std::string> result;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure<std::string>(errno, "read " + path);
        }
        if (n == 0) return result;
        result.value.append(buffer, static_cast<std::size_t>(n));
    }
}

Error decodeCredentials(std::string_view text, TorvexTokenFormat& out) {
    return decodeJson(text, out);
}

std::string cleanPath(std::string_view path) {
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> kept;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view element = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (element.empty() || element == ".") continue;
        if (element != "..") {
            kept.push_back(element);
        } else if (!kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else if (!rooted) {
            kept.push_back(element);  // climbs above a relative start: must stay
        }
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    return out.empty() ? "." : out;
}

WriterLock::~WriterLock() {
    if (fd_) (void)::flock(fd_.get(), LOCK_UN);
}

Error WriterLock::tryAcquire(const std::string& lockPath) {
    UniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return Error::system(errno, "open " + lockPath);
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return {};  // another writer: not an error
        return Error::system(errno, "flock " + lockPath);
    }
    fd_ = std::move(fd);
    return {};
}

Error replaceFileAtomically(const std::string& path, std::string_view text) {
    const Result<std::string> target = resolveReplacementTarget(path);
    if (target.err) return target.err;
    const std::string directory = directoryOf(target.value);
    const std::string prefix = tempPrefixFor(target.value);
    removeLeftoverTempFiles(directory, prefix);

    struct stat old {};
    const bool exists = ::stat(target.value.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return Error::system(errno, "stat " + target.value);

    TempFile temp;
    if (Error err = temp.create(directory, prefix)) return err;
    if (exists) {
        if (Error err = carryOverAttributes(temp, old)) return err;
    }
    if (Error err = writeAll(temp.fd(), text, temp.path())) return err;
    if (::fsync(temp.fd()) != 0) return Error::system(errno, "sync " + temp.path());
    if (temp.descriptor().close() != 0) return Error::system(errno, "close " + temp.path());
    if (::rename(temp.path().c_str(), target.value.c_str()) != 0) {
        return Error::system(errno, "rename " + temp.path() + " " + target.value);
    }
    temp.release();
    flushDirectory(directory);
    return {};
}

}  // namespace torvexauth::internal
