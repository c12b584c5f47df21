/*
 * Decides whether the credentials file's place may be used by walking from `path` through each
 * symbolic link, opening the folder of every hop and checking it with the folder rule. checkPlace
 * keeps a duplicate of the first folder as the configuration folder and stops at the first entry
 * that is missing or not a link. It returns that entry's open folder and name, with flags for
 * whether a link led there and whether the folder is writable by others. Links and files of
 * another user are refused. checkReadFile later applies the file rule to the stat of the opened
 * descriptor, using those flags.
 */
#include "store/store_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace torvexauth::internal {

namespace {

// Hops run from 0 to 40, so a chain of up to 40 links still reaches its file; one more gives
// ELOOP.
constexpr int kMaxLinkHops = 40;  // the kernel's own limit for a lookup

// "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A trailing slash leaves an empty name, which openHop refuses.
std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

StoreError systemError(int errnum, std::string_view what) {
    return {Error::system(errnum, what), false};
}

std::string uidText(uid_t uid) {
    return std::to_string(static_cast<unsigned long>(uid));
}

bool writableByOthers(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

Result<std::string> readLinkAt(int folder, const std::string& name, const std::string& shown) {
    // readlinkat does not report truncation, so a result that fills the buffer is retried with
    // 512, 1024 and so on bytes until it fits.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return {{}, Error::system(errno, "readlink " + shown)};
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return {std::string(buffer.data(), static_cast<std::size_t>(n)), {}};
        }
        buffer.resize(buffer.size() * 2);  // possibly cut short: try again larger
    }
}

// One folder on the way to the file, opened, with the entry looked at in it.
struct Hop {
    UniqueFD folder;
    std::string folderPath;
    std::string name;
    struct stat folderStat {};
    std::optional<struct stat> entry;  // without following a link; none when missing
};

StoreError openHop(const std::string& path, Hop& hop) {
    hop.folderPath = directoryOf(path);
    hop.name = baseNameOf(path);
    // A path such as "dir/" or "dir/.." names a folder, never a file, and is reported as EISDIR.
    if (hop.name.empty() || hop.name == "." || hop.name == "..") {
        return systemError(EISDIR, "open " + path);
    }
    // Later steps use this descriptor with the *at calls, so every check and open looks in this
    // one folder, even if the path is changed meanwhile.
    hop.folder = UniqueFD(::open(hop.folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!hop.folder) return systemError(errno, "open " + hop.folderPath);
    if (::fstat(hop.folder.get(), &hop.folderStat) != 0) {
        return systemError(errno, "stat " + hop.folderPath);
    }
    struct stat entry {};
    if (::fstatat(hop.folder.get(), hop.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        hop.entry = entry;
    } else if (errno != ENOENT) {
        return systemError(errno, "stat " + path);
    }
    return {};
}

// The folder rule. `link` is the link whose target lies in the folder, or
// empty for the configuration folder itself.
StoreError checkFolder(const Hop& hop, const std::string& link) {
    const uid_t user = ::geteuid();
    const std::string& folder = hop.folderPath;
    const std::string what =
        link.empty() ? "credentials folder " + folder : "folder " + folder + " of the link " + link;
    // Folders owned by root are accepted as well as the user's own.
    if (hop.folderStat.st_uid != user && hop.folderStat.st_uid != 0) {
        return refusal(what + " belongs to another user (uid " + uidText(hop.folderStat.st_uid) +
                       (link.empty() ? "); move it away and run again, or set TORVEX_CONFIGDIR "
                                       "to a folder of your own"
                                     : "); point the link into a folder of your own"));
    }
    if (writableByOthers(hop.folderStat)) {
        // In a sticky folder others cannot remove or rename the user's entry, so it is accepted
        // when the entry is missing or is the user's.
        const bool sticky = (hop.folderStat.st_mode & S_ISVTX) != 0;
        const bool entryIsUsers = !hop.entry || hop.entry->st_uid == user;
        if (!sticky || !entryIsUsers) {
            return refusal(what + " can be written by other users; run: chmod go-w " + folder);
        }
    }
    return {};
}

// A write replaces such a file with one of the user's own (the folder is
// the user's), so the next sign-in mends it.
StoreError foreignFileRefusal(const std::string& path, uid_t owner) {
    return refusal("credentials file " + path + " belongs to another user (uid " + uidText(owner) +
                   "); it is not read, and the next sign-in replaces it");
}

}  // namespace

StoreError refusal(std::string text) {
    return {Error::plain(std::move(text)), true};
}

PlaceResult checkPlace(const std::string& path, Access access) {
    const uid_t user = ::geteuid();
    PlaceResult result;
    CheckedPlace& place = result.place;
    std::string current = path;
    std::string link;  // the last link followed, for messages
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        Hop step;
        if ((result.err = openHop(current, step))) return result;
        if ((result.err = checkFolder(step, link))) return result;
        if (hop == 0) {
            // A duplicate, because step.folder is moved out when this first hop is already the
            // file. The configuration folder holds the lock file.
            place.configFolder = UniqueFD(::dup(step.folder.get()));
            if (!place.configFolder) {
                result.err = systemError(errno, "open " + step.folderPath);
                return result;
            }
            place.configFolderPath = step.folderPath;
        }
        if (!step.entry || !S_ISLNK(step.entry->st_mode)) {
            if (step.entry && step.entry->st_uid != user) {
                // Reached through a link, any other owner is refused, root included.
                if (!link.empty()) {
                    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, returns
                    result.err = refusal("symbolic link " + link + " points to " + current +
                                         ", which belongs to another user (uid " +
                                         uidText(step.entry->st_uid) + "); remove the link");
                    return result;
                }
                // For a write, a foreign file here passes, since the replacement puts a file of
                // the user's in its place. A root-owned file may be read.
                if (access == Access::read && step.entry->st_uid != 0) {
                    result.err = foreignFileRefusal(current, step.entry->st_uid);
                    return result;
                }
            }
            place.folder = std::move(step.folder);
            place.folderPath = std::move(step.folderPath);
            place.name = std::move(step.name);
            place.followedLink = !link.empty();
            place.folderOpenToOthers = writableByOthers(step.folderStat);
            return result;
        }
        // The link's owner is checked before its target is read or followed.
        if (step.entry->st_uid != user) {
            result.err = refusal("symbolic link " + current + " belongs to another user (uid " +
                                 uidText(step.entry->st_uid) + "); remove it");
            return result;
        }
        Result<std::string> target = readLinkAt(step.folder.get(), step.name, current);
        if (target.err) {
            result.err = {std::move(target.err), false};
            return result;
        }
        link = current;
        // A relative target is resolved against the link's folder: "../x" in "/h/.config/torvex"
        // gives "/h/.config/torvex/../x".
        current =
            target.value.starts_with('/') ? target.value : step.folderPath + "/" + target.value;
    }
    result.err = systemError(ELOOP, "open " + path);
    return result;
}

StoreError checkReadFile(const CheckedPlace& place, const struct stat& file) {
    const uid_t user = ::geteuid();
    // After a link, or in a folder others can write to, a root-owned file is refused too.
    const bool mustBeUsers = place.followedLink || place.folderOpenToOthers;
    if (file.st_uid == user || (file.st_uid == 0 && !mustBeUsers)) return {};
    return foreignFileRefusal(place.path(), file.st_uid);
}

}  // namespace torvexauth::internal
