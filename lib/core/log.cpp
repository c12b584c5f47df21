#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "core/terminal_text.h"

namespace torvexauth::internal {

void logLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    // One write per line keeps lines whole when several processes log at once.
    std::string line(stamp, length);
    // Log lines quote provider text, such as an error description.
    line += terminalSafe(message);
    if (line.back() != '\n') line += '\n';
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fwrite(line.data(), 1, line.size(), stderr);
    // NOLINTNEXTLINE(cert-err33-c): best effort, nowhere to report a failed write
    std::fflush(stderr);
}

}  // namespace torvexauth::internal
