// Children forked from these tests inherit the in-process stand-in provider's
// memory but not its threads, and end through exit() (the behaviour under
// test). The leak check at their exit would report the provider's state that
// only its vanished threads could free, and it can hang on an allocator lock
// that one of those threads held at the fork. So the check runs in the test
// process itself and is off in its forked children.
#include <unistd.h>

namespace {
const pid_t testProcess = ::getpid();
}

extern "C" int __lsan_is_turned_off() {
    return ::getpid() != testProcess ? 1 : 0;
}
