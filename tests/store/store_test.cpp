// The credentials file on disk: where it lives, how its folders are made, the
// writers' lock, modes and owners, and what reading gives back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "child_process.h"
#include "encoded_record.h"
#include "sample_record.h"
#include "store/credentials_file.h"
#include "store/credentials_json.h"
#include "store/store_path.h"
#include "test_env.h"
#include "torvexauth/store.h"

namespace torvexauth::test {
namespace {

namespace fs = std::filesystem;
using torvexauth::getConfigFilename;
using torvexauth::IDToken;
using torvexauth::PKCEResponse;
using torvexauth::TorvexTokenFormat;
using torvexauth::writeConfig;
using torvexauth::internal::decodeCredentials;
using torvexauth::internal::encodeCredentials;
using torvexauth::internal::readCredentialsFile;

// Gathers the bare names of the entries directly inside dir and sorts them, so comparisons against
// fixed lists do not depend on the order the directory is read in; std::filesystem throws if dir
// does not exist.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the credentials folder must hold after a good write: the file and its lock, with no
// temporary file left behind; already in sorted order because the first name is a prefix of the
// second.
const std::vector<std::string> kOnlyFileAndLock = {"credentials.db", "credentials.db.lck"};

// Tests that change file owners or switch user ids call this first and skip when the effective
// user is not root.
bool isRoot() {
    return ::geteuid() == 0;
}

// ---- Where the file lives -------------------------------------------------

struct PathCase {
    const char* name;
    // A nullopt passes through expandOpt unchanged to ScopedEnv, which the case names treat as the
    // variable being unset; an empty string is a set but empty value.
    std::optional<std::string> configDir;  // "{T}" stands for the test's folder
    std::optional<std::string> home;
    std::string expected;
    // Lists only the folders a case checks, not every folder on the path.
    std::vector<std::string> createdDirs;  // each must now exist with mode 0755
};

// Replaces every "{T}" (three characters) with tmp, searching again from the start each time; for
// example "{T}/a/" with tmp "/tmp/q" becomes "/tmp/q/a/".
std::string expand(std::string text, const std::string& tmp) {
    for (std::size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, tmp);
    return text;
}

class ConfigPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ConfigPathTest, ResolvesAndCreatesTheFolders) {
    const PathCase& c = GetParam();
    TempDir tmp;
    const auto expandOpt = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return expand(*v, tmp.str());
    };
    ScopedEnv configDir("TORVEX_CONFIGDIR", expandOpt(c.configDir));
    ScopedEnv home("HOME", expandOpt(c.home));
    ScopedUmask mask(0);  // so the folder mode shows exactly what was asked for

    // getConfigFilename both resolves the path and makes the missing folders, so the mode checks
    // below depend on this call running first.
    EXPECT_EQ(getConfigFilename(), expand(c.expected, tmp.str()));
    for (const std::string& dir : c.createdDirs) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(fileMode(expand(dir, tmp.str())), 0755u);
    }
}

// TrailingSlash shows TORVEX_CONFIGDIR winning over HOME; the Empty and Unset cases fall back to
// HOME; CleanedLexically turns "//x/./y/../z//" into "/x/z" without touching the disk;
// UsedVerbatim shows that "~" and "$HOME" are not expanded. The last argument names each instance
// after its name field.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigPathTest,
                         testing::Values(PathCase{"TrailingSlash",
                                                  "{T}/a/",
                                                  "{T}/h",
                                                  "{T}/a/.config/torvex/credentials.db",
                                                  {"{T}/a", "{T}/a/.config",
                                                   "{T}/a/.config/torvex"}},
                                         PathCase{"EmptyConfigDirMeansHome",
                                                  "",
                                                  "{T}/h",
                                                  "{T}/h/.config/torvex/credentials.db",
                                                  {"{T}/h", "{T}/h/.config/torvex"}},
                                         PathCase{"UnsetConfigDirMeansHome",
                                                  std::nullopt,
                                                  "{T}/h/",
                                                  "{T}/h/.config/torvex/credentials.db",
                                                  {"{T}/h/.config/torvex"}},
                                         PathCase{"CleanedLexically",
                                                  "{T}//x/./y/../z//",
                                                  "{T}/h",
                                                  "{T}/x/z/.config/torvex/credentials.db",
                                                  {"{T}/x", "{T}/x/z/.config/torvex"}},
                                         PathCase{"UsedVerbatim",
                                                  "{T}/~$HOME",
                                                  "{T}/h",
                                                  "{T}/~$HOME/.config/torvex/credentials.db",
                                                  {"{T}/~$HOME/.config/torvex"}}),
                         [](const auto& info) { return info.param.name; });

TEST(CleanPathTest, MatchesTheLexicalRules) {
    // Worked rules: an empty path becomes "."; ".." directly under the root is dropped ("/../a"
    // gives "/a"); a leading ".." in a relative path is kept. For example, in "a/../../b" the
    // first ".." cancels "a" and the second has nothing to cancel, giving "../b".
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"./a/.", "a"},
        {"/../a", "/a"},
        {"../a/..", ".."},
        {"a/../../b", "../b"},
        {"a/b/../..", "."},
        {"/a/b/../c", "/a/c"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(torvexauth::internal::cleanPath(in), out);
    }
}

// Needs a user id without an account entry, which only root can switch to.
TEST(ConfigPathChildTest, NoHomeAndNoAccountEntryMeansWorkingDirectory) {
    if (!isRoot()) GTEST_SKIP() << "switching to an unknown user id needs root";
    // Starts at an arbitrary id and steps upward until getpwuid finds no account entry for it.
    uid_t stranger = 48213;
    while (::getpwuid(stranger) != nullptr) ++stranger;
    TempDir tmp;
    // Opened to everyone so that the unprivileged child can create its folders here.
    ASSERT_EQ(::chmod(tmp.str().c_str(), 0777), 0);

    ChildProcess child([&](ChildLink&) {
        // The group is changed first because once the user id is no longer root the process may
        // not change its group; the returns of 10 and 11 tell the two setup failures apart from
        // success in the exit status.
        if (::setgid(stranger) != 0 || ::setuid(stranger) != 0) return 10;
        ::unsetenv("HOME");
        ::unsetenv("TORVEX_CONFIGDIR");
        if (::chdir(tmp.str().c_str()) != 0) return 11;
        // Standard output goes to the pipe that wait() collects.
        std::fputs(getConfigFilename().c_str(), stdout);
        return 0;
    });
    const auto result = child.wait();
    EXPECT_EQ(result.code, 0);
    // Without HOME and without an account entry the path comes back relative, so it resolves
    // against the child's working directory, which is where the folder check below looks.
    EXPECT_EQ(result.output, ".config/torvex/credentials.db");
    EXPECT_EQ(fileMode(tmp / ".config/torvex"), 0755u);
}

// The internal variant returns what the public one ends the process with.
TEST(ConfigPathTest, UncreatableFolderComesBackAsTheEndOfTheProcess) {
    TempDir tmp;
    // A regular file where the .config folder should be makes folder creation fail.
    writeFile(tmp / ".config", "a regular file where a folder must be");
    ScopedEnv configDir("TORVEX_CONFIGDIR", tmp.str());
    const torvexauth::Result<std::string> named = torvexauth::internal::configFilename();
    ASSERT_TRUE(named.err.endsProcess());
    // The error carries exit status 1 and a message for standard output, which is exactly what the
    // child test below sees from the public call.
    EXPECT_EQ(named.err.exitStatus(), 1);
    EXPECT_EQ(named.err.stream(), torvexauth::Stream::standardOutput);
    // The message names the final torvex folder even though the block was at .config.
    EXPECT_EQ(named.err.text(),
              "Directory " + tmp.str() + "/.config/torvex could not be created\n");
    EXPECT_EQ(named.value, "");
}

TEST(ConfigPathChildTest, UncreatableFolderPrintsAndExitsWithOne) {
    for (const std::string blocker : {".config", ".config/torvex"}) {
        SCOPED_TRACE(blocker);
        TempDir tmp;
        // For ".config" the parent is tmp itself; for ".config/torvex" this makes .config so that
        // the regular file sits one level deeper.
        fs::create_directories(fs::path(tmp / blocker).parent_path());
        writeFile(tmp / blocker, "a regular file where a folder must be");
        ScopedEnv configDir("TORVEX_CONFIGDIR", tmp.str());

        ChildProcess child([](ChildLink&) {
            std::fputs(getConfigFilename().c_str(), stdout);
            return 0;
        });
        const auto result = child.wait();
        // exited is true only for a normal exit, so a crash or signal fails here rather than
        // passing on a stray code.
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.output,
                  "Directory " + tmp.str() + "/.config/torvex could not be created\n");
    }
}

// ---- Writing ----------------------------------------------------------------

class WriteConfigTest : public testing::Test {
  protected:
    // Members initialise in declaration order, so base must come before configDir, which reads
    // base.str().
    TempDir base;
    ScopedEnv configDir{"TORVEX_CONFIGDIR", base.str()};
    ScopedUmask mask{022};
    const std::string dir = base / ".config/torvex";
    const std::string file = dir + "/credentials.db";
    const std::string lockFile = file + ".lck";
};

TEST_F(WriteConfigTest, WrittenRecordReadsBackEqual) {
    const TorvexTokenFormat record = sampleRecord("access-1");
    ASSERT_FALSE(writeConfig(record));
    // Looks the file up through getConfigFilename, so the round trip also checks that the write
    // went to the resolved path.
    auto [text, readErr] = readCredentialsFile(getConfigFilename());
    ASSERT_FALSE(readErr) << readErr.text();
    TorvexTokenFormat back;
    ASSERT_FALSE(decodeCredentials(text, back));
    EXPECT_EQ(back, record);
    // No temporary file remains beside the credentials file.
    EXPECT_EQ(entriesOf(dir), kOnlyFileAndLock);
}

TEST_F(WriteConfigTest, LockFileIsEmptyPrivateAndStays) {
    // Two writes show that the lock file is created empty with mode 0600 under umask 022 and is
    // still empty and private after a later write.
    for (int write = 0; write < 2; ++write) {
        ASSERT_FALSE(writeConfig(sampleRecord("access-" + std::to_string(write))));
        EXPECT_EQ(fileMode(lockFile), 0600u);
        EXPECT_EQ(readFile(lockFile), "");
    }
}

TEST_F(WriteConfigTest, LockHeldElsewhereWritesNothingAndReportsNothing) {
    ASSERT_FALSE(writeConfig(sampleRecord("old")));
    ChildProcess holder([this](ChildLink& link) {
        // flock locks belong to the open file description, so a lock taken in another process
        // conflicts with the writer's; read-only access is enough for flock.
        const int fd = ::open(lockFile.c_str(), O_RDONLY);
        // A non-blocking attempt returns 1 at once if the lock cannot be had, instead of hanging
        // the test.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
        link.ready();
        link.awaitRelease();
        return 0;
    });
    // Makes sure the lock is really held before the write is tried.
    ASSERT_TRUE(holder.waitUntilReady());

    const torvexauth::Error err = writeConfig(sampleRecord("new"));
    // A held lock yields no error, yet the file still has the old contents, so the write was
    // skipped without being reported.
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(readFile(file), encoded(sampleRecord("old")));

    // Closing the release pipe wakes awaitRelease; the child then exits and its descriptor, and
    // with it the lock, is closed.
    holder.release();
    EXPECT_EQ(holder.wait().code, 0);
    // Once the lock is free the same write goes through.
    ASSERT_FALSE(writeConfig(sampleRecord("new")));
    EXPECT_EQ(readFile(file), encoded(sampleRecord("new")));
}

TEST_F(WriteConfigTest, NewFileGetsPrivateModeLessMask) {
    // The new file mode is 0600 with the umask bits removed: 0600 & ~0277 gives 0400, while 077
    // and 022 leave 0600 as it is.
    const std::pair<mode_t, mode_t> cases[] = {{022, 0600}, {077, 0600}, {0277, 0400}, {0, 0600}};
    getConfigFilename();  // folders made under the fixture's mask
    for (const auto& [umask, expected] : cases) {
        SCOPED_TRACE(umask);
        // Removed each round so that every write creates the file anew; fs::remove just returns
        // false when nothing is there.
        fs::remove(file);
        ScopedUmask scoped(umask);
        ASSERT_FALSE(writeConfig(sampleRecord("a")));
        EXPECT_EQ(fileMode(file), expected);
    }
}

TEST_F(WriteConfigTest, ExistingFileKeepsItsMode) {
    // Under umask 077 a new file could only be 0600 or less, so a surviving 0644 or 0604 proves
    // the old mode was carried over.
    ScopedUmask strict(077);
    for (const mode_t mode : {0644, 0640, 0604, 0400}) {
        SCOPED_TRACE(mode);
        getConfigFilename();
        fs::remove(file);
        // Put in place by the test and then given the mode under test, so writeConfig meets an
        // existing file.
        writeFile(file, "{}");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_FALSE(writeConfig(sampleRecord("a")));
        EXPECT_EQ(fileMode(file), mode);
        EXPECT_EQ(readFile(file), encoded(sampleRecord("a")));
    }
}

// Only the user's own file hands on its mode and owner: a file another user
// left in the folder is replaced by a private file of the user's.
TEST_F(WriteConfigTest, ExistingFileOfAnotherUserIsReplacedByTheUsersOwn) {
    if (!isRoot()) GTEST_SKIP() << "giving a file to another user needs root";
    getConfigFilename();
    writeFile(file, "{}");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Arbitrary ids that differ from root's, which makes the file another user's.
    ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
    ASSERT_FALSE(writeConfig(sampleRecord("a")));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    // Masking with 07777 keeps the permission and special bits and drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(file), encoded(sampleRecord("a")));
}

TEST_F(WriteConfigTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
    getConfigFilename();
    const std::string elsewhere = base / "elsewhere";
    fs::create_directory(elsewhere);
    const std::string real = elsewhere + "/real.db";
    writeFile(real, "{}");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // The target is relative to the credentials folder: two levels up from base/.config/torvex is
    // base.
    fs::create_symlink("../../elsewhere/real.db", file);

    // The write must follow the link: the link itself stays, the target gets the new text and
    // keeps its 0640 mode, and neither folder gains a leftover file.
    ASSERT_FALSE(writeConfig(sampleRecord("a")));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), "../../elsewhere/real.db");
    EXPECT_EQ(readFile(real), encoded(sampleRecord("a")));
    EXPECT_EQ(fileMode(real), 0640u);
    EXPECT_EQ(entriesOf(elsewhere), std::vector<std::string>{"real.db"});
    EXPECT_EQ(entriesOf(dir), kOnlyFileAndLock);
}

TEST_F(WriteConfigTest, LongerOldFileHoldsExactlyTheNewText) {
    getConfigFilename();
    // An old file much longer than the new text catches any stale bytes left after the new text
    // ends.
    writeFile(file, std::string(20000, 'x'));
    ASSERT_FALSE(writeConfig(sampleRecord("a")));
    EXPECT_EQ(readFile(file), encoded(sampleRecord("a")));
}

TEST_F(WriteConfigTest, UnknownTopLevelKeyIsReadAndDroppedOnWrite) {
    getConfigFilename();
    // Decoding accepts the unknown top-level key "extra"; writing the record back encodes only the
    // record's own fields, so "extra" disappears.
    writeFile(file, R"({"updated": "u", "email": "e", "extra": {"k": [1, 2]}})");
    auto [text, readErr] = readCredentialsFile(file);
    ASSERT_FALSE(readErr);
    TorvexTokenFormat record;
    ASSERT_FALSE(decodeCredentials(text, record));
    EXPECT_EQ(record.Updated, "u");

    ASSERT_FALSE(writeConfig(record));
    EXPECT_EQ(readFile(file), encoded(record));
    EXPECT_EQ(readFile(file).find("extra"), std::string::npos);
}

TEST_F(WriteConfigTest, EncodingFailureLeavesDiskUntouched) {
    getConfigFilename();
    writeFile(file, "old");
    TorvexTokenFormat bad = sampleRecord("a");
    // A NaN expiry makes encoding fail; no lock file appears afterwards, so encoding happens
    // before the lock is taken and before anything on disk is touched.
    bad.Token->Exp = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(writeConfig(bad));
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"credentials.db"});
}

TEST_F(WriteConfigTest, FailureToReplaceIsReportedAndCleanedUp) {
    getConfigFilename();
    // A folder in the file's place makes the final rename fail; the error text names the rename,
    // the temporary file is gone, and the lock file remains.
    fs::create_directory(file);  // a folder where the file should be
    const torvexauth::Error err = writeConfig(sampleRecord("a"));
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find("rename"), std::string::npos) << err.text();
    EXPECT_EQ(entriesOf(dir), kOnlyFileAndLock);
}

// ---- Reading ----------------------------------------------------------------

TEST(ReadCredentialsTest, MissingFileGivesTheSystemText) {
    TempDir tmp;
    const std::string path = tmp / "credentials.db";
    auto [text, err] = readCredentialsFile(path);
    // The error text has the form "open <path>: <system message>".
    EXPECT_EQ(err.text(), "open " + path + ": No such file or directory");
}

TEST(ReadCredentialsTest, DecodingCases) {
    TorvexTokenFormat withName;
    withName.Email = "e";
    const struct {
        const char* text;
        bool fails;
        TorvexTokenFormat expected;
    } cases[] = {
        {"", true, {}},
        {"{\"updated\": \"u\"", true, {}},
        {"{} {}", true, {}},
        {"null", false, {}},
        {"{\"email\": 5}", true, {}},
        {"{\"EMAIL\": \"e\", \"id_token\": null, \"pkce_response\": null}", false, withName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TorvexTokenFormat record;
        // The decoder's error converts to true only on failure, which is what each case's fails
        // flag expects.
        EXPECT_EQ(static_cast<bool>(decodeCredentials(c.text, record)), c.fails);
        if (!c.fails) {
            EXPECT_EQ(record, c.expected);
        }
    }
}

TEST(AccessorTest, ReportEmailTokenAndDisplayName) {
    TorvexTokenFormat record = sampleRecord("access-9");
    EXPECT_EQ(record.GetEmail(), "user@example.com");
    EXPECT_EQ(record.GetToken(), "access-9");
    EXPECT_EQ(record.GetUser(), "A & B");
    // Without the ID token there is no display name, so GetUser gives an empty string.
    record.Token.reset();
    EXPECT_EQ(record.GetUser(), "");
}

// A refresh replaces the token answer's access token only, so that one is
// the current token whenever it is there.
TEST(AccessorTest, TokenIsTheCurrentAccessToken) {
    struct Case {
        const char* name;
        std::string stored;                 // "token"
        std::optional<std::string> answer;  // "pkce_response"."access_token"; none: no answer
        std::string current;
    };
    // The pkce_response access token wins only when it is present and non-empty; an empty string
    // or a missing answer falls back to the stored token.
    const Case cases[] = {
        {.name = "refreshed", .stored = "sign-in", .answer = "refreshed", .current = "refreshed"},
        {.name = "as signed in", .stored = "same", .answer = "same", .current = "same"},
        {.name = "answer without token", .stored = "sign-in", .answer = "", .current = "sign-in"},
        {.name = "no answer", .stored = "sign-in", .answer = std::nullopt, .current = "sign-in"},
        {.name = "nothing", .stored = "", .answer = std::nullopt, .current = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TorvexTokenFormat record = sampleRecord(c.stored);
        if (c.answer)
            record.Pkce->AccessToken = *c.answer;
        else
            record.Pkce.reset();
        EXPECT_EQ(record.GetToken(), c.current);
    }
}

}  // namespace
}  // namespace torvexauth::test
