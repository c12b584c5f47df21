// The credentials file survives what happens to its writers: a full disk, a
// reader racing many writes, a writer killed half-way. Each case runs real
// processes against real files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "encoded_record.h"
#include "store/credentials_file.h"
#include "store/credentials_json.h"
#include "test_env.h"
#include "torvexauth/store.h"

namespace torvexauth::test {
namespace {

namespace fs = std::filesystem;
using torvexauth::TorvexTokenFormat;
using torvexauth::writeConfig;
using torvexauth::internal::decodeCredentials;
using torvexauth::internal::encodeCredentials;
using torvexauth::internal::readCredentialsFile;

// A record whose text is about `size` bytes; `tag` tells records apart.
TorvexTokenFormat recordOfSize(char tag, std::size_t size) {
    TorvexTokenFormat r;
    r.Updated = "2024-05-01T10:00:00Z";
    r.Email = std::string("user-") + tag + "@example.com";
    r.Token_hash = std::string(size, tag);
    return r;
}

bool hasLeftoverTempFile(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != "credentials.db" && name != "credentials.db.lck") return true;
    }
    return false;
}

class DurabilityTest : public testing::Test {
  protected:
    TempDir base;
    ScopedEnv configDir{"TORVEX_CONFIGDIR", base.str()};
    const std::string dir = base / ".config/torvex";
    const std::string file = dir + "/credentials.db";
    const TorvexTokenFormat small = recordOfSize('a', 100);
};

TEST_F(DurabilityTest, WriteThatRunsOutOfSpaceLeavesOldFileWhole) {
    ASSERT_FALSE(writeConfig(small));
    ChildProcess writer([](ChildLink&) {
        // Files may not grow past 4 KiB: the write fails part-way, as on a full disk.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        std::signal(SIGXFSZ, SIG_IGN);
        const torvexauth::Error err = writeConfig(recordOfSize('b', 64 * 1024));
        std::fputs(err.text().c_str(), stdout);
        return err ? 0 : 1;
    });
    const auto result = writer.wait();
    EXPECT_EQ(result.code, 0) << "the failed write must be reported";
    EXPECT_NE(result.output.find("File too large"), std::string::npos) << result.output;
    EXPECT_EQ(readFile(file), encoded(small));
    EXPECT_FALSE(hasLeftoverTempFile(dir));
}

TEST_F(DurabilityTest, ReaderDuringManyWritesOnlySeesWholeTexts) {
    const TorvexTokenFormat large = recordOfSize('b', 256 * 1024);
    ASSERT_FALSE(writeConfig(small));
    ChildProcess writer([&](ChildLink&) {
        for (int i = 0; i < 120; ++i) {
            if (writeConfig(i % 2 == 0 ? large : small)) return 1;
        }
        return 0;
    });

    int reads = 0, seenLarge = 0;
    while (!writer.finished()) {
        auto [text, readErr] = readCredentialsFile(file);
        ASSERT_FALSE(readErr) << readErr.text();
        TorvexTokenFormat record;
        const torvexauth::Error err = decodeCredentials(text, record);
        ASSERT_FALSE(err) << "read " << reads << " saw " << text.size() << " bytes: " << err.text();
        ASSERT_TRUE(record == small || record == large);
        ++reads;
        seenLarge += record == large;
    }
    EXPECT_EQ(writer.wait().code, 0);
    EXPECT_GT(seenLarge, 0) << "the reader never overlapped the writes";
    EXPECT_GT(reads, seenLarge);
}

TEST_F(DurabilityTest, WriterKilledMidWriteLeavesOldOrNewWhole) {
    const TorvexTokenFormat large = recordOfSize('b', 4 * 1024 * 1024);
    ASSERT_FALSE(writeConfig(small));
    bool killedWithTempFile = false;
    // A write is under way once its temporary file shows; the staggered
    // delays after that make the kills land at different points of it.
    for (const int delayUs : {0, 500, 1000, 2000, 4000, 8000}) {
        SCOPED_TRACE(delayUs);
        ChildProcess writer([&](ChildLink&) {
            for (int i = 0;; ++i) (void)writeConfig(i % 2 == 0 ? large : small);
            return 0;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!hasLeftoverTempFile(dir) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        writer.kill(SIGKILL);
        EXPECT_EQ(writer.wait().signal, SIGKILL);
        killedWithTempFile |= hasLeftoverTempFile(dir);

        TorvexTokenFormat record;
        const torvexauth::Error err = decodeCredentials(readFile(file), record);
        ASSERT_FALSE(err) << err.text();
        EXPECT_TRUE(record == small || record == large);
    }
    EXPECT_TRUE(killedWithTempFile) << "no round killed a writer in the middle of a write";

    // The next writer clears what the killed ones left behind.
    ASSERT_FALSE(writeConfig(small));
    EXPECT_FALSE(hasLeftoverTempFile(dir));
    EXPECT_EQ(readFile(file), encoded(small));
}

}  // namespace
}  // namespace torvexauth::test
