#include "core/process_end.h"

#include <cstdio>
#include <cstdlib>

namespace torvexauth::internal {

void endProcess(const Error& err) {
    std::FILE* stream = err.stream() == Stream::standardError ? stderr : stdout;
    // A message that could not be written changes nothing about the end.
    (void)std::fputs(err.text().c_str(), stream);
    (void)std::fflush(stream);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the public edge ends the run, on the caller's thread
    std::exit(err.exitStatus());
}

}  // namespace torvexauth::internal
