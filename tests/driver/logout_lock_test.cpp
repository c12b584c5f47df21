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
#include "fake_runtime.h"
#include "test_env.h"

namespace torvexauth::test {
namespace {

using namespace torvexauth::driver;

using std::chrono::milliseconds;

class LogoutLockTest : public testing::Test {
  protected:
    void SetUp() override {
        // No refresh token: nothing is sent, so only the lock matters here.
        writeFile(path_, R"({"updated": "2024-05-01T10:00:00Z", "token": "a"})");
        holder_.emplace([this](ChildLink& link) {
            const int fd = ::open((path_ + ".lck").c_str(), O_RDONLY | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
            link.ready();
            link.awaitRelease();
            return 0;
        });
        ASSERT_TRUE(holder_->waitUntilReady());
    }

    TempDir dir_;
    std::string path_ = dir_ / "credentials.db";
    std::optional<ChildProcess> holder_;
    // A clock that moves only when logout sleeps.
    FakeRuntime clock_;
};

TEST_F(LogoutLockTest, GivesUpAfterAFewSecondsAndChangesNothing) {
    const std::string before = readFile(path_);
    EXPECT_EQ(logout(path_, clock_.runtime()), 1);
    EXPECT_GE(clock_.slept(), kLogoutLockPatience);
    EXPECT_LT(clock_.slept(), kLogoutLockPatience + milliseconds(500));
    EXPECT_EQ(readFile(path_), before);
}

TEST_F(LogoutLockTest, GoesOnOnceTheOtherWriterIsDone) {
    clock_.onSleep([this](milliseconds sleptSoFar) {
        if (sleptSoFar >= milliseconds(2000) && holder_) {
            holder_->release();
            (void)holder_->wait();  // the lock goes with the process
            holder_.reset();
        }
    });
    EXPECT_EQ(logout(path_, clock_.runtime()), 0);
    EXPECT_GE(clock_.slept(), milliseconds(2000));
    EXPECT_LT(clock_.slept(), kLogoutLockPatience);
    EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace torvexauth::test
