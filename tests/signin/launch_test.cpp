// Launching the browser: no shell, the URL as the only argument, standard
// streams on the null device, the environment inherited, never waited for,
// never left as a zombie, failures silent.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "signin/browser.h"
#include "test_env.h"

namespace torvexauth::test {
namespace {

const std::string kScript = std::string(TORVEX_SIGNIN_TEST_DIR) + "/record_launch.sh";

// Children of this process that have ended but were never reaped.
int zombieChildren() {
    int zombies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold spaces, so parse after ")".
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == ::getpid() && state == 'Z') ++zombies;
    }
    return zombies;
}

// Waits for the launched program to report, for at most `limit`.
bool waitForFile(const std::string& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(Launch, URLIsTheOnlyArgumentAndStreamsAreNull) {
    TempDir dir;
    // A program name with a space, found on the search path: it must not be
    // split into a program and an option.
    const std::string program = "my browser";
    std::filesystem::copy_file(kScript, dir / program);
    ScopedEnv path("PATH", dir.str() + ":" + std::getenv("PATH"));
    ScopedEnv file("TORVEX_TEST_LAUNCH_FILE", dir / "launch.txt");
    ScopedEnv inherited("TORVEX_TEST_INHERITED", "yes");
    const std::string url = "https://provider.example/authorize?a=b&c=d e;$(touch x)";

    const auto start = std::chrono::steady_clock::now();
    launchDetached(program, url);
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(waitForFile(dir / "launch.txt", std::chrono::seconds(30)));
    EXPECT_LT(took, std::chrono::seconds(2)) << "the program (alive 3 s) was waited for";
    EXPECT_EQ(readFile(dir / "launch.txt"), "argc=1\narg=" + url +
                                                "\nfd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"
                                                "inherited=yes\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x")) << "the URL went through a shell";
    EXPECT_EQ(zombieChildren(), 0);
}

// The caller may hold connections opened without close-on-exec (a library's
// sockets often are) and ignore SIGPIPE (an HTTP server library sets that for
// the whole process); the browser gets neither.
TEST(Launch, TheBrowserInheritsNoDescriptorAndNoIgnoredSignal) {
    TempDir dir;
    const std::string program = dir / "browser";
    std::filesystem::copy_file(kScript, program);
    const std::string record = dir / "launch.txt";
    ScopedEnv file("TORVEX_TEST_LAUNCH_FILE", record);

    const int socketFD = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);

    launchDetached(program, "https://provider.example/authorize");
    const bool reported = waitForFile(record, std::chrono::seconds(30));

    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(socketFD);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_TRUE(reported) << "the program never reported";
    EXPECT_EQ(readFile(record + ".fds"), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    EXPECT_EQ(readFile(record + ".ignored"), "0000000000000000\n");
}

TEST(Launch, FailuresAreSilent) {
    for (const char* program : {"torvex-no-such-browser", "/nonexistent/browser", "None"}) {
        SCOPED_TRACE(program);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        launchDetached(program, "https://provider.example/authorize");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(zombieChildren(), 0);
    }
}

}  // namespace
}  // namespace torvexauth::test
