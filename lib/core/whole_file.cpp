/*
 * Opens a path read-only and reads it with read(2) in 16 KiB chunks until end of file or the byte
 * cap. UniqueFD closes the descriptor on every return from readWholeFile.
 */
#include "core/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/unique_fd.h"

namespace torvexauth::internal {

Result<std::string> readWholeFile(const std::string& path) {
    const UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {{}, Error::system(errno, "open " + path)};
    return readToEnd(fd.get(), path);
}

Result<std::string> readToEnd(int fd, const std::string& path, std::size_t maxBytes) {
    Result<std::string> whole;
    char buffer[16384];
    while (whole.value.size() < maxBytes) {
        const std::size_t room = maxBytes - whole.value.size();
        // Never asks for more than the room left, so the result cannot pass maxBytes: a cap of
        // 20000 gives reads of 16384, then 3616.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, Error::system(errno, "read " + path)};
        if (n == 0) break;
        whole.value.append(buffer, static_cast<std::size_t>(n));
    }
    return whole;
}

}  // namespace torvexauth::internal
