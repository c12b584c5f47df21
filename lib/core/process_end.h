// Ending the process at the library's public edge. Below the operations
// documented to end the process, a failure that must end it travels up as an
// Error whose endsProcess() is set, so that the end happens on the calling
// thread and a program that embeds the library can decide for itself.
#pragma once

#include "torvexauth/error.h"

namespace torvexauth::internal {

// Writes `err`'s text to its stream and ends the process with its status.
[[noreturn]] void endProcess(const Error& err);

// Ends the process when `err` asks for it; otherwise hands it back.
inline Error orEndProcess(Error err) {
    if (err.endsProcess()) endProcess(err);
    return err;
}

template <class T>
Result<T> orEndProcess(Result<T> result) {
    if (result.err.endsProcess()) endProcess(result.err);
    return result;
}

}  // namespace torvexauth::internal
