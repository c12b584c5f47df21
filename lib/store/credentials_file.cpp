#include "store/credentials_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/json_decode.h"
#include "core/whole_file.h"

namespace torvexauth::internal {

namespace {

template <class T>
Result<T> failure(int errnum, std::string_view what) {
    return {T{}, Error::system(errnum, what)};
}

std::string tempPrefixFor(const std::string& name) {
    return "." + name + ".tmp-";
}

// Six letters and digits from the system's random source, for a temporary
// name that no one can guess ahead of time.
Result<std::string> randomSuffix() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure<std::string>(errno, "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string suffix;
    for (const unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
    return {suffix, {}};
}

// A temporary file that is removed again unless it was renamed into place.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
    }

    // Creates it, new, in the open `folder` with mode 0600 less the creation
    // mask, the mode a new credentials file must get.
    Error create(int folder, const std::string& folderPath, const std::string& prefix) {
        constexpr int kAttempts = 100;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            Result<std::string> suffix = randomSuffix();
            if (suffix.err) return suffix.err;
            const std::string name = prefix + suffix.value;
            UniqueFD fd(::openat(folder, name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd && errno == EEXIST) continue;
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, then returns
            if (!fd) return Error::system(errno, "open " + folderPath + "/" + name);
            fd_ = std::move(fd);
            folder_ = folder;
            name_ = name;
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, then returns
            path_ = folderPath + "/" + name;
            return {};
        }
        return Error::system(EEXIST, "open " + folderPath + "/" + prefix);
    }

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    UniqueFD& descriptor() { return fd_; }

    // Called once the rename succeeded: the name now belongs to the target.
    void release() { name_.clear(); }

  private:
    UniqueFD fd_;
    int folder_ = -1;
    std::string name_;
    std::string path_;  // for messages
};

// Gives the new file the old one's mode and group, so that replacing the
// user's own file changes its content only. The group is tried only when it
// differs, and may fail: an owner may set only a group they belong to. The
// owner never carries over: the new file is the user's, whoever owned the
// old one.
Error carryOverAttributes(const TempFile& temp, const struct stat& old) {
    struct stat current {};
    if (::fstat(temp.fd(), &current) != 0) return Error::system(errno, "stat " + temp.path());
    if (current.st_gid != old.st_gid &&
        ::fchown(temp.fd(), static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not a member of that group: the file keeps the user's own.
    }
    // After the group, since a change of group may clear set-id bits.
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

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Temporary files of writers that died before renaming them. Only a writer
// holding the lock creates one, so while we hold it every such file of the
// user's is debris. Files of other users (in a sticky folder open to them)
// are none of ours.
void removeLeftoverTempFiles(int folder, const std::string& prefix) {
    UniqueFD listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing.get()));
    if (!dir) return;
    (void)listing.release();  // the listing owns it now
    const uid_t user = ::geteuid();
    std::vector<std::string> leftovers;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): safe on a stream of this call's own
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix)) leftovers.emplace_back(name);
    }
    for (const std::string& name : leftovers) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == user) {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

}  // namespace

CredentialsText readCheckedCredentials(const std::string& path) {
    CredentialsText result;
    PlaceResult checked = checkPlace(path, Access::read);
    if ((result.err = std::move(checked.err))) return result;
    const CheckedPlace& place = checked.place;
    // Not blocking: a pipe planted under the name must not hang the read.
    UniqueFD fd(::openat(place.folder.get(), place.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        result.err.error = Error::system(errno, "open " + path);
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.err.error = Error::system(errno, "stat " + path);
        return result;
    }
    if ((result.err = checkReadFile(place, st))) return result;
    // One byte past the decoder's limit is enough for it to refuse the text.
    Result<std::string> text = readToEnd(fd.get(), path, kCredentialsJSONBytes + 1);
    result.text = std::move(text.value);
    result.err.error = std::move(text.err);
    return result;
}

Result<std::string> readCredentialsFile(const std::string& path) {
    CredentialsText read = readCheckedCredentials(path);
    return {std::move(read.text), std::move(read.err.error)};
}

Error decodeCredentials(std::string_view text, TorvexTokenFormat& out) {
    return decodeJSON(text, out, JSONInput::WholeText, kCredentialsJSONBytes);
}

std::string cleanPath(std::string_view path) {
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> kept;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view element = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (element.empty() || element == ".") continue;
        if (element == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else if (element != ".." || !rooted) {
            kept.push_back(element);  // a ".." here climbs above a relative start: must stay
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

StoreError WriterLock::tryAcquire(int folder, const std::string& name, const std::string& shown) {
    UniqueFD fd(::openat(folder, name.c_str(),
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd && errno == ELOOP)
        return refusal("lock file " + shown + " is a symbolic link; remove it");
    if (!fd) return {Error::system(errno, "open " + shown), false};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {Error::system(errno, "stat " + shown), false};
    if (st.st_uid != ::geteuid()) {
        return refusal("lock file " + shown + " belongs to another user (uid " +
                       std::to_string(static_cast<unsigned long>(st.st_uid)) + "); remove it");
    }
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return {};  // another writer of the user's: not an error
        return {Error::system(errno, "flock " + shown), false};
    }
    fd_ = std::move(fd);
    return {};
}

Error replaceFileAtomically(const CheckedPlace& place, std::string_view text) {
    const int folder = place.folder.get();
    const std::string target = place.path();
    const std::string prefix = tempPrefixFor(place.name);
    removeLeftoverTempFiles(folder, prefix);

    struct stat old {};
    const bool exists = ::fstatat(folder, place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return Error::system(errno, "stat " + target);

    TempFile temp;
    if (Error err = temp.create(folder, place.folderPath, prefix)) return err;
    if (exists && S_ISREG(old.st_mode) && old.st_uid == ::geteuid()) {
        if (Error err = carryOverAttributes(temp, old)) return err;
    }
    if (Error err = writeAll(temp.fd(), text, temp.path())) return err;
    if (::fsync(temp.fd()) != 0) return Error::system(errno, "sync " + temp.path());
    if (temp.descriptor().close() != 0) return Error::system(errno, "close " + temp.path());
    if (::renameat(folder, temp.name().c_str(), folder, place.name.c_str()) != 0) {
        return Error::system(errno, "rename " + temp.path() + " " + target);
    }
    temp.release();
    // Makes the rename itself durable. The new content is in place whatever
    // happens here, so a failure is not reported.
    (void)::fsync(folder);
    return {};
}

}  // namespace torvexauth::internal
