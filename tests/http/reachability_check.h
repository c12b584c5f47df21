// The reachability check run as a program of its own, for the tests that
// look at its messages and exit status.
#pragma once

#include <unistd.h>

#include <chrono>

#include "child_process.h"
#include "test_namespace.h"

namespace torvexauth::test {

// Runs the check in a process of its own (see reachability_main.cpp); its
// standard error comes back as the output. Started by exec straight after
// fork, so nothing of this multi-threaded process runs in the child, which
// is killed when still running after a minute.
inline ChildExit runCheck(const char* url = nullptr) {
    ChildProcess child([url](ChildLink&) {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        ::execl(TORVEX_REACHABILITY_PROGRAM, TORVEX_REACHABILITY_PROGRAM, url,
                static_cast<char*>(nullptr));
        return 127;
    });
    return child.waitAtMost(std::chrono::seconds(60));
}

}  // namespace torvexauth::test
