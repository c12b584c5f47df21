// "torvexauth token": the bare command's work, then the access token alone on
// standard output, so that $(torvexauth token) captures exactly the token.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "commands.h"
#include "core/terminal_text.h"
#include "core/unique_fd.h"
#include "torvexauth/dotenv.h"
#include "torvexauth/login.h"
#include "torvexauth/token.h"

namespace torvexauth::driver {

namespace {

// Printable ASCII only: the token goes into headers and shell variables,
// where control characters or other bytes could do harm or get lost.
bool printableAscii(std::string_view token) {
    for (const char c : token) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends everything the library prints on standard output to standard error
// for as long as it lives, and keeps the real standard output for the token.
class StandardOutputAside {
  public:
    StandardOutputAside() {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fflush(stdout);
        saved_ = internal::UniqueFD(::dup(STDOUT_FILENO));
        if (saved_) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    StandardOutputAside(const StandardOutputAside&) = delete;
    StandardOutputAside& operator=(const StandardOutputAside&) = delete;
    ~StandardOutputAside() {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fflush(stdout);
        if (saved_) ::dup2(saved_.get(), STDOUT_FILENO);
    }

    bool ok() const { return saved_.valid(); }
    int realOutput() const { return saved_.get(); }

  private:
    internal::UniqueFD saved_;
};

}  // namespace

int runToken() {
    StandardOutputAside aside;
    if (!aside.ok()) {
        std::perror("torvexauth: standard output");
        return 1;
    }
    loadDotEnv();
    Result<TorvexTokenFormat> current = RefreshSSO();
    if (current.err) current = LoginSSO();
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fflush(stdout);
    // A sign-in whose credentials could not be stored still got its tokens
    // (and holds the verified claims): this run can use them; the user is
    // told why the next one will ask again.
    if (current.err && current.value.Token) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fprintf(stderr, "The sign-in succeeded, but its credentials were not stored: %s\n",
                     internal::terminalSafe(current.err.text()).c_str());
    } else if (current.err) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fputs("torvexauth: no access token could be obtained\n", stderr);
        return 1;
    }
    const std::string token = current.value.GetToken();
    if (token.empty()) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fputs("torvexauth: the credentials hold no access token\n", stderr);
        return 1;
    }
    if (!printableAscii(token)) {
        // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
        std::fputs(
            "torvexauth: the access token holds characters that are not printable ASCII; "
            "it is not printed\n",
            stderr);
        return 1;
    }
    if (!writeAll(aside.realOutput(), token + "\n")) {
        std::perror("torvexauth: standard output");
        return 1;
    }
    return 0;
}

}  // namespace torvexauth::driver
