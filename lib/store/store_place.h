// Where the credentials file may be read and written. The tokens in it let
// anyone act as the user, so the file is used only where no other user could
// have planted it, a link to it, or the folder around it, and where no other
// user can change any of them later: otherwise another user could read the
// tokens, hand the user tokens of their own, or have a write replace a file
// of their choosing.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/unique_fd.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

// An error of the credentials store. A refusal (`refused`) is a rule below
// that another user's folder, link or file broke; its text names what was
// refused and the fix, and the caller shows it. Other errors are the
// system's, such as a missing file.
struct StoreError {
    Error error;
    bool refused = false;

    explicit operator bool() const noexcept { return static_cast<bool>(error); }
};

StoreError refusal(std::string text);

enum class Access { read, write };

// The checked place of the credentials file: the configuration folder (which
// holds the lock file), and the folder and name of the file to read or
// replace, which differ from it when "credentials.db" is a symbolic link.
// Both folders stay open, and every later step works relative to them, so a
// folder swapped for another after the check is never used.
struct CheckedPlace {
    UniqueFD configFolder;
    std::string configFolderPath;
    UniqueFD folder;
    std::string folderPath;
    std::string name;
    bool followedLink = false;
    bool folderOpenToOthers = false;  // sticky, and writable by others

    std::string path() const { return folderPath + "/" + name; }
};

// Checks the place of the credentials file at `path`, for the effective user:
//  - each folder on the way belongs to the user or to root and no one else
//    may write in it, unless it is sticky (others may then not remove or
//    rename what is not theirs) and the entry used in it is the user's or
//    missing;
//  - a symbolic link is followed only when it is the user's and so is the
//    file it leads to (or that file is missing, to be created); chains are
//    checked link by link;
//  - for a read, a file that is not a link belongs to the user or to root.
// A file that belongs to another user in a folder of the user's own may be
// replaced by a write: the new file is the user's.
struct PlaceResult {
    CheckedPlace place;
    StoreError err;
};
PlaceResult checkPlace(const std::string& path, Access access);

// The final check of a file opened for reading at `place`, by its status:
// it must be the user's when a link led to it or its folder is open to
// others, and the user's or root's otherwise.
StoreError checkReadFile(const CheckedPlace& place, const struct stat& file);

}  // namespace torvexauth::internal
