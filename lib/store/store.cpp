#include "torvexauth/store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/env.h"
#include "core/process_end.h"
#include "store/credentials_file.h"
#include "store/credentials_json.h"
#include "store/store_path.h"

namespace torvexauth {

namespace {

constexpr const char* kCredentialsName = "credentials.db";

// The home directory that the account database records for our user id; empty
// when there is none, which callers treat as "no home".
std::string accountHomeDirectory() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
           ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
}

std::string baseDirectory() {
    if (std::string dir = internal::envOrEmpty("TORVEX_CONFIGDIR"); !dir.empty()) return dir;
    if (std::string home = internal::envOrEmpty("HOME"); !home.empty()) return home;
    return accountHomeDirectory();
}

// An empty base contributes nothing, leaving a path relative to the working
// directory rather than one under the root.
std::string configDirectory() {
    const std::string base = baseDirectory();
    return internal::cleanPath(base.empty() ? ".config/torvex" : base + "/.config/torvex");
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and every missing parent with mode 0755 (less the creation
// mask). Existing directories, or links to them, are left as they are.
bool makeDirectories(const std::string& dir) {
    if (isDirectory(dir)) return true;
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string prefix = dir.substr(0, slash);
        // Another process may create a level between our look and our mkdir.
        if (!isDirectory(prefix) && ::mkdir(prefix.c_str(), 0755) != 0 &&
            !(errno == EEXIST && isDirectory(prefix))) {
            return false;
        }
        if (slash == std::string::npos) return true;
    }
}

}  // namespace

std::string TorvexTokenFormat::GetEmail() const {
    return Email;
}

// A refresh puts the new access token into the token answer and leaves the
// top-level "token" as the sign-in wrote it, so the answer's is the current one.
std::string TorvexTokenFormat::GetToken() const {
    if (Pkce && !Pkce->AccessToken.empty()) return Pkce->AccessToken;
    return Token_hash;
}

std::string TorvexTokenFormat::GetUser() const {
    return Token ? Token->Name : std::string();
}

std::string getConfigFilename() {
    return internal::orEndProcess(internal::configFilename()).value;
}

namespace internal {

Result<std::string> configFilename() {
    const std::string dir = configDirectory();
    if (!makeDirectories(dir)) {
        // Without the directory nothing can be read or written; every flow
        // through the program needs it, so the run cannot go on.
        return {{},
                Error::endingProcess("Directory " + dir + " could not be created\n", 1,
                                     Stream::standardOutput)};
    }
    return {dir + "/" + kCredentialsName, {}};
}

std::string credentialsFilePath() {
    return configDirectory() + "/" + kCredentialsName;
}

StoreError storeCredentials(const TorvexTokenFormat& record) {
    Result<std::string> text = encodeCredentials(record);
    if (text.err) return {std::move(text.err), false};

    // Nothing, not even the lock file, is made at a place that is refused.
    Result<std::string> named = configFilename();
    if (named.err) return {std::move(named.err), false};
    const std::string& path = named.value;
    PlaceResult checked = checkPlace(path, Access::write);
    if (checked.err) return std::move(checked.err);

    WriterLock lock;
    const CheckedPlace& place = checked.place;
    if (StoreError err = lock.tryAcquire(place.configFolder.get(),
                                         std::string(kCredentialsName) + ".lck", path + ".lck")) {
        return err;
    }
    // Another writer is storing credentials at this very moment; they are as
    // fresh as ours, so giving way loses nothing worth an error.
    if (!lock.held()) return {};

    return {replaceFileAtomically(place, text.value), false};
}

}  // namespace internal

Error writeConfig(const TorvexTokenFormat& record) {
    return internal::orEndProcess(internal::storeCredentials(record).error);
}

}  // namespace torvexauth
