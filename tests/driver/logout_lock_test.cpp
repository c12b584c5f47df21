// Logout's wait for the writers' lock, on a clock of the test's own: it
// waits a few seconds for another writer, goes on as soon as the lock is
// free, and gives up without touching anything when it stays taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "child_process.h"
#include "commands/logout.h"
#include "test_env.h"

namespace torvexauth::driver::test {
namespace {

using std::chrono::milliseconds;
using torvex::test::ChildLink;
using torvex::test::ChildProcess;

class LogoutLockTest : public testing::Test {
  protected:
    void SetUp() override {
        // No refresh token: nothing is sent, so only the lock matters here.
        torvex::test::writeFile(path_, R"({"updated": "2024-05-01T10:00:00Z", "token": "a"})");
        holder_.emplace([this](ChildLink& link) {
            const int fd = ::open((path_ + ".lck").c_str(), O_RDONLY | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
            link.ready();
            link.awaitRelease();
            return 0;
        });
        ASSERT_TRUE(holder_->waitUntilReady());
    }

    // A clock that moves only when logout sleeps; `onSleep` sees the time
    // slept so far.
    internal::Runtime fakeClock(std::function<void(milliseconds)> onSleep) {
        return {.now = [this] { return start_ + slept_; },
                .sleep =
                    [this, onSleep](milliseconds pause) {
                        slept_ += pause;
                        onSleep(slept_);
                    },
                .uniform = [] { return 0.5; },
                .settings = internal::Settings{}};
    }

    torvex::test::TempDir dir_;
    std::string path_ = dir_ / "credentials.db";
    std::optional<ChildProcess> holder_;
    std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
    milliseconds slept_{0};
};

TEST_F(LogoutLockTest, GivesUpAfterAFewSecondsAndChangesNothing) {
    const std::string before = torvex::test::readFile(path_);
    EXPECT_EQ(logout(path_, fakeClock([](milliseconds) {})), 1);
    EXPECT_GE(slept_, kLogoutLockPatience);
    EXPECT_LT(slept_, kLogoutLockPatience + milliseconds(500));
    EXPECT_EQ(torvex::test::readFile(path_), before);
}

TEST_F(LogoutLockTest, GoesOnOnceTheOtherWriterIsDone) {
    const auto release = [this](milliseconds sleptSoFar) {
        if (sleptSoFar >= milliseconds(2000) && holder_) {
            holder_->release();
            (void)holder_->wait();  // the lock goes with the process
            holder_.reset();
        }
    };
    EXPECT_EQ(logout(path_, fakeClock(release)), 0);
    EXPECT_GE(slept_, milliseconds(2000));
    EXPECT_LT(slept_, kLogoutLockPatience);
    EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace torvexauth::driver::test
