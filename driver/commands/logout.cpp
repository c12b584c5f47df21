#include "logout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "commands.h"
#include "core/terminal_text.h"
#include "signin/revoke.h"
#include "store/credentials_file.h"
#include "store/store_path.h"
#include "store/store_place.h"
#include "torvexauth/dotenv.h"
#include "torvexauth/store.h"

namespace torvexauth::driver {

namespace {

constexpr std::chrono::milliseconds kLockRetry{100};

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Tries the lock until it is ours or `patience` has passed. A writer holds
// it only for one write, so a few seconds cover any honest one.
Result<bool> lockWithin(internal::WriterLock& lock, const internal::CheckedPlace& place,
                        const std::string& path, const internal::Runtime& runtime) {
    const auto deadline = runtime.now() + kLogoutLockPatience;
    for (;;) {
        if (internal::StoreError err =
                lock.tryAcquire(place.configFolder.get(), baseName(path) + ".lck", path + ".lck")) {
            return {false, std::move(err.error)};
        }
        if (lock.held()) return {true, {}};
        if (runtime.now() >= deadline) return {false, {}};
        runtime.sleep(kLockRetry);
    }
}

// The refresh token to revoke: the stored one, or the token answer's when a
// tool wrote the record without it. Empty when the file gives none.
std::string storedRefreshToken(const std::string& path) {
    const Result<std::string> text = internal::readCredentialsFile(path);
    TorvexTokenFormat record;
    Error err = text.err ? text.err : internal::decodeCredentials(text.value, record);
    if (err) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fprintf(stderr,
                     "torvexauth: the credentials file cannot be read (%s); no token can be "
                     "revoked\n",
                     internal::terminalSafe(err.text()).c_str());
        return {};
    }
    if (!record.RefreshToken.empty()) return record.RefreshToken;
    return record.Pkce ? record.Pkce->RefreshToken : std::string();
}

void revoke(const std::string& refreshToken, const internal::Runtime& runtime) {
    if (refreshToken.empty()) {
        std::puts("No refresh token is stored; there is nothing to revoke.");
        return;
    }
    if (Error err = internal::revokeRefreshToken(refreshToken, runtime)) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fflush(stdout);
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fprintf(stderr, "torvexauth: the refresh token could not be revoked: %s\n",
                     internal::terminalSafe(err.text()).c_str());
        return;
    }
    std::puts("Revoked the refresh token at the provider.");
}

}  // namespace

int logout(const std::string& path, const internal::Runtime& runtime) {
    const std::string shownPath = internal::terminalSafe(path);
    if (!exists(path)) {
        std::printf("Not signed in: no credentials file at %s; nothing to do.\n",
                    shownPath.c_str());
        return 0;
    }
    // The store's ownership rules hold here too: a folder another user can
    // change is not one to take a lock or remove a name in.
    const internal::PlaceResult checked = internal::checkPlace(path, internal::Access::write);
    if (checked.err) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fprintf(stderr, "torvexauth: %s\n",
                     internal::terminalSafe(checked.err.error.text()).c_str());
        return 1;
    }
    // Held from the read to the removal: a writer that comes in between
    // gives way, as writers do, instead of writing tokens that then vanish.
    internal::WriterLock lock;
    const Result<bool> locked = lockWithin(lock, checked.place, path, runtime);
    if (locked.err) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fprintf(stderr, "torvexauth: the writers' lock cannot be taken: %s\n",
                     internal::terminalSafe(locked.err.text()).c_str());
        return 1;
    }
    if (!locked.value) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fprintf(stderr,
                     "torvexauth: another process is writing the credentials file %s; nothing "
                     "was changed, try again\n",
                     shownPath.c_str());
        return 1;
    }
    if (!exists(path)) {  // removed while we waited
        std::printf("Not signed in: no credentials file at %s; nothing to do.\n",
                    shownPath.c_str());
        return 0;
    }

    revoke(storedRefreshToken(path), runtime);
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fflush(stdout);
    // The name itself, in the checked folder: a symbolic link goes, what it
    // points to stays.
    if (::unlinkat(checked.place.configFolder.get(), baseName(path).c_str(), 0) != 0) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fprintf(stderr, "torvexauth: the credentials file %s cannot be removed: %s\n",
                     shownPath.c_str(), std::generic_category().message(errno).c_str());
        return 1;
    }
    std::printf("Removed the credentials file %s.\n", shownPath.c_str());
    return 0;
}

int runLogout() {
    loadDotEnv();
    return logout(internal::credentialsFilePath(), internal::systemRuntime());
}

}  // namespace torvexauth::driver
