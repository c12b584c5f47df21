#include "core/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace torvexauth::internal {

Result<std::string> readWholeFile(const std::string& path) {
    const UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {{}, Error::system(errno, "open " + path)};
    Result<std::string> whole;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, Error::system(errno, "read " + path)};
        if (n == 0) return whole;
        whole.value.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace torvexauth::internal
