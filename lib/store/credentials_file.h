// The credentials file on disk: reading it, the writers' lock, and the atomic
// replacement of its content, each at a place checked by the ownership rules
// (store/store_place.h); its JSON form is store/credentials_json.h.
// writeConfig puts them together; the refresh flow reads with
// readCheckedCredentials and decodeCredentials and writes back with
// storeCredentials.
#pragma once

#include <string>
#include <string_view>

#include "core/unique_fd.h"
#include "store/store_place.h"
#include "torvexauth/error.h"
#include "torvexauth/store.h"

namespace torvexauth::internal {

// The whole content of the credentials file at `path`, once its place passed
// the ownership rules. Errors carry the system's text, for example
// "open <path>: No such file or directory", or name what was refused. Takes
// no lock: writers replace the file in one rename, so a reader always sees
// either the previous or the next whole text. Reads at most one byte more
// than the decoder takes, so an oversized file costs no more memory than that
// and is still refused.
struct CredentialsText {
    std::string text;
    StoreError err;
};
CredentialsText readCheckedCredentials(const std::string& path);

// The same, for callers that need not tell a refusal from other errors.
Result<std::string> readCredentialsFile(const std::string& path);

// writeConfig, telling a refusal from other errors, and returning a folder
// that cannot be created as an error that ends the process.
StoreError storeCredentials(const TorvexTokenFormat& record);

// Decodes the file's text into `out` (which should start empty) by the shared
// decoding rules: null leaves the record empty, unknown keys are skipped, and
// malformed text or a value of the wrong type is an error.
Error decodeCredentials(std::string_view text, TorvexTokenFormat& out);

// Lexical path cleaning: repeated separators collapse, "." elements go, ".."
// removes the element before it (at the root it stays the root; at the start
// of a relative path it is kept), and a trailing separator goes. The empty
// path cleans to ".".
std::string cleanPath(std::string_view path);

// An exclusive, non-blocking flock on a lock file, released (unlocked and
// closed) when the object goes. The lock file is created with mode 0600 when
// missing and never deleted: deleting it would let two writers lock two
// different files of the same name. Anyone who can open the lock file can
// hold the lock and so silence every write: a link there, or a lock file of
// another user, is refused, and the user's own lock file is kept private.
class WriterLock {
  public:
    WriterLock() = default;
    WriterLock(WriterLock&&) = default;
    WriterLock& operator=(WriterLock&&) = default;
    ~WriterLock();

    // Locks `name` in the open `folder` (`shown` is its path, for messages).
    // No error and held() false when another process holds the lock; any
    // other failure of opening or locking comes back as an error.
    StoreError tryAcquire(int folder, const std::string& name, const std::string& shown);
    bool held() const noexcept { return fd_.valid(); }

  private:
    UniqueFD fd_;
};

// Replaces the content of the file at the checked `place` with `text` so that
// the file is at every moment either whole-old or whole-new, even when the
// process dies or the disk fills: the text goes to a new temporary file in the
// same folder, which is flushed to the device and then renamed over the file.
//  - a new file gets mode 0600 less the creation mask and is the user's; the
//    mode and group of an existing file carry over only when it is the
//    user's, so a file planted by another user hands on nothing;
//  - when the place was reached through the user's symbolic link, the file
//    it points to is replaced and the link stays;
//  - on failure the old file is untouched and the temporary file removed.
// The caller must hold the writers' lock: the user's temporary files left by
// a writer that was killed are cleared away here, which is only safe while
// no other writer can be creating one.
Error replaceFileAtomically(const CheckedPlace& place, std::string_view text);

}  // namespace torvexauth::internal
