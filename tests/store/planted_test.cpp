// What another user can plant around the credentials file, and what a read
// and a write make of it. Each case builds real folders, files and links
// with real owners (a second user id, given by root), then reads and writes
// in a child process running as the user whose credentials are at stake:
// once as an ordinary user and once as root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "child_process.h"
#include "other_users.h"
#include "sample_record.h"
#include "store/credentials_file.h"
#include "store/credentials_json.h"
#include "test_env.h"
#include "torvexauth/store.h"

namespace torvexauth::test {
namespace {

namespace fs = std::filesystem;
using torvexauth::TorvexTokenFormat;

// The victim child arms alarm() with this. The test looks for SIGALRM to tell a hang apart from
// other failures.
constexpr unsigned kChildSeconds = 20;  // a read or write that hangs fails after this

// The exact text a successful write leaves, since the victim child writes this same record; checks
// compare files against it byte for byte.
std::string victimText() {
    return torvexauth::internal::encodeCredentials(sampleRecord("victim-access")).value;
}

// The text of an untouched victim's file. A read that goes through must print it after "ok ", and
// checks compare against it to show that a refused write changed nothing.
const std::string kStoredText = R"({"updated": "2024-05-01T09:00:00Z", "email": "stored"})";

// The folders of one case. The base is the configuration base; the
// credentials folder and a home folder beside it belong to the victim unless
// the case says otherwise.
struct Scene {
    Scene(uid_t victimUid, uid_t otherUid) : victim(victimUid), other(otherUid) {}

    // All paths below derive from this TempDir, so each case runs in a fresh tree.
    TempDir base;
    uid_t victim;
    uid_t other;

    std::string dir() const { return base / ".config/torvex"; }
    std::string file() const { return dir() + "/credentials.db"; }
    std::string lock() const { return file() + ".lck"; }
    std::string home() const { return base / "home"; }

    // Replaces "{dir}", "{file}", "{lock}", "{home}", "{base}" and "{other}".
    std::string expand(const std::string& text) const {
        // Lets an expected refusal name paths that exist only once the TempDir is made, e.g.
        // "{dir}" becomes the base plus "/.config/torvex". Marks are replaced in list order, every
        // occurrence of each.
        return replaceMarks(text, {{"{dir}", dir()},
                                   {"{file}", file()},
                                   {"{lock}", lock()},
                                   {"{home}", home()},
                                   {"{base}", base.str()},
                                   {"{other}", std::to_string(other)}});
    }
};

// Each case runs twice, once with an ordinary user as victim and once with root as victim, so
// plant and check must hold for both.
struct PlantedCase {
    const char* name;
    // Giving things to the other user needs lchown as root. Without root, cases with this set are
    // skipped, while the others run with the current user as victim.
    bool needsOtherUser = true;
    // Plants what the case is about; the credentials folder and the home
    // folder exist already, empty unless the case fills them.
    std::function<void(Scene&)> plant{};
    // A process of the other user holds the lock file while the victim writes.
    bool otherHoldsLock = false;
    // What the read and the write must refuse with (texts the error must
    // hold); empty: they must go through.
    std::string readRefusal{};
    // Matched as a substring after marks are expanded, so a refusal may name only the part of the
    // message that must appear.
    std::string writeRefusal{};
    // What the read must give when it goes through.
    std::string readText = kStoredText;
    // What must hold afterwards.
    std::function<void(const Scene&)> check{};
};

// The usual case: the victim's own folder with the victim's file in it.
void ownFolderAndFile(Scene& s, mode_t folderMode = 0755) {
    // The file is always 0600 and the victim's, so the cases that use this differ only in folder
    // mode.
    makeFolder(s.dir(), folderMode, s.victim);
    makeFile(s.file(), kStoredText, 0600, s.victim);
}

// For refusals in the victim's own folder: the stored text is unchanged and no lock file appeared
// beside it.
void expectUntouched(const Scene& s) {
    EXPECT_EQ(readFile(s.file()), kStoredText);
    EXPECT_FALSE(fs::exists(s.lock())) << "a lock file was made at a refused place";
}

// For writes that must succeed: the file holds the victim's record with mode 0600 and the victim
// as owner, even where a foreign or wider file stood before.
void expectVictimsPrivateFile(const Scene& s) {
    EXPECT_EQ(readFile(s.file()), victimText());
    EXPECT_EQ(fileMode(s.file()), 0600u);
    EXPECT_EQ(ownerOf(s.file()), s.victim);
}

// Cases show by their names in test output.
void PrintTo(const PlantedCase& c, std::ostream* out) {
    *out << c.name;
}

const PlantedCase kCases[] = {
    {.name = "FolderOfAnotherUser",
     .plant =
         [](Scene& s) {
             // Both folder and file belong to the other user. The refusal names the folder, and
             // check shows the planted file keeps its text and owner.
             makeFolder(s.dir(), 0755, s.other);
             makeFile(s.file(), kPlantedText, 0644, s.other);
         },
     .readRefusal = "credentials folder {dir} belongs to another user (uid {other})",
     .writeRefusal = "credentials folder {dir} belongs to another user (uid {other})",
     .check =
         [](const Scene& s) {
             EXPECT_EQ(readFile(s.file()), kPlantedText);
             EXPECT_EQ(ownerOf(s.file()), s.other);
             EXPECT_FALSE(fs::exists(s.lock()));
         }},
    {.name = "FolderOpenToAll",
     .needsOtherUser = false,
     .plant = [](Scene& s) { ownFolderAndFile(s, 0777); },
     .readRefusal = "credentials folder {dir} can be written by other users; run: chmod go-w {dir}",
     .writeRefusal =
         "credentials folder {dir} can be written by other users; run: chmod go-w {dir}",
     .check = expectUntouched},
    {.name = "FolderOpenToItsGroup",
     .needsOtherUser = false,
     .plant = [](Scene& s) { ownFolderAndFile(s, 0775); },
     .readRefusal = "credentials folder {dir} can be written by other users",
     .writeRefusal = "credentials folder {dir} can be written by other users",
     .check = expectUntouched},
    {.name = "StickyFolderOpenToAllWithOwnFile",
     .needsOtherUser = false,
     .plant = [](Scene& s) { ownFolderAndFile(s, 01777); },
     .check = expectVictimsPrivateFile},
    {.name = "StickyFolderOpenToAllWithForeignFile",
     .plant =
         [](Scene& s) {
             // With the sticky bit, others may add entries but not remove the victim's. Because
             // the file here is another user's, the folder is still refused as writable by others.
             makeFolder(s.dir(), 01777, s.victim);
             makeFile(s.file(), kPlantedText, 0644, s.other);
         },
     .readRefusal = "credentials folder {dir} can be written by other users",
     .writeRefusal = "credentials folder {dir} can be written by other users",
     .check = [](const Scene& s) { EXPECT_EQ(readFile(s.file()), kPlantedText); }},
    {.name = "ForeignFileOpenToAll",
     .plant =
         [](Scene& s) {
             // Only the file is foreign. The read refuses it, but the write goes through and
             // replaces it with a private file of the victim's.
             makeFolder(s.dir(), 0755, s.victim);
             makeFile(s.file(), kPlantedText, 0666, s.other);
         },
     .readRefusal = "credentials file {file} belongs to another user (uid {other}); it is not read",
     .check = expectVictimsPrivateFile},
    {.name = "LinkToAnotherFileOfTheVictim",
     .plant =
         [](Scene& s) {
             makeFolder(s.dir(), 0755, s.victim);
             makeFile(s.home() + "/.bashrc", kShellStartUp, 0644, s.victim);
             // The link is the other user's and points at the victim's start-up file. Check shows
             // the target unchanged and the link still in place.
             makeLink(s.file(), s.home() + "/.bashrc", s.other);
         },
     .readRefusal = "symbolic link {file} belongs to another user (uid {other}); remove it",
     .writeRefusal = "symbolic link {file} belongs to another user (uid {other}); remove it",
     .check =
         [](const Scene& s) {
             EXPECT_EQ(readFile(s.home() + "/.bashrc"), kShellStartUp);
             EXPECT_TRUE(fs::is_symlink(s.file()));
         }},
    {.name = "OwnLinkToAForeignFile",
     .plant =
         [](Scene& s) {
             makeFolder(s.dir(), 0755, s.victim);
             makeFile(s.home() + "/creds", kPlantedText, 0666, s.other);
             // The relative target resolves against the link's folder: {dir}/../../home/creds
             // reaches the home folder beside .config, and the expected message spells it
             // unresolved.
             makeLink(s.file(), "../../home/creds", s.victim);
         },
     .readRefusal = "symbolic link {file} points to {dir}/../../home/creds, which belongs to "
                    "another user (uid {other}); remove the link",
     .writeRefusal = "which belongs to another user (uid {other}); remove the link",
     .check =
         [](const Scene& s) {
             EXPECT_EQ(readFile(s.home() + "/creds"), kPlantedText);
             EXPECT_EQ(ownerOf(s.home() + "/creds"), s.other);
         }},
    {.name = "OwnLinkIntoAFolderOpenToAll",
     .needsOtherUser = false,
     .plant =
         [](Scene& s) {
             makeFolder(s.dir(), 0755, s.victim);
             // This folder is 0777 without the sticky bit, so the refusal names it rather than the
             // link.
             makeFolder(s.base / "open", 0777, s.victim);
             makeFile(s.base / "open/creds", kStoredText, 0600, s.victim);
             makeLink(s.file(), s.base / "open/creds", s.victim);
         },
     .readRefusal = "folder {base}/open of the link {file} can be written by other users; run: "
                    "chmod go-w {base}/open",
     .writeRefusal = "folder {base}/open of the link {file} can be written by other users",
     .check =
         [](const Scene& s) {
             EXPECT_EQ(readFile(s.base / "open/creds"), kStoredText);
             EXPECT_FALSE(fs::exists(s.lock()));
         }},
    {.name = "OwnLinkIntoAStickyFolderOpenToAll",
     .needsOtherUser = false,
     .plant =
         [](Scene& s) {
             makeFolder(s.dir(), 0755, s.victim);
             // Owned by uid 0 and sticky, like a shared temporary folder. This is accepted, and
             // the write goes through the link while keeping the target's 0640 mode.
             makeFolder(s.base / "shared", 01777, 0);
             makeFile(s.base / "shared/creds", kStoredText, 0640, s.victim);
             makeLink(s.file(), s.base / "shared/creds", s.victim);
         },
     .check =
         [](const Scene& s) {
             EXPECT_TRUE(fs::is_symlink(s.file()));
             EXPECT_EQ(readFile(s.base / "shared/creds"), victimText());
             EXPECT_EQ(fileMode(s.base / "shared/creds"), 0640u) << "the user's own mode stays";
         }},
    {.name = "LinkedLockFile",
     .plant =
         [](Scene& s) {
             ownFolderAndFile(s);
             // The link's target does not exist. Check shows the write did not create it by
             // following the link.
             makeLink(s.lock(), s.home() + "/planted", s.other);
         },
     .writeRefusal = "lock file {lock} is a symbolic link; remove it",
     .check =
         [](const Scene& s) {
             EXPECT_EQ(readFile(s.file()), kStoredText);
             EXPECT_FALSE(fs::exists(s.home() + "/planted")) << "the link was followed";
         }},
    {.name = "ForeignLockFileHeldByAnotherProcess",
     .plant =
         [](Scene& s) {
             ownFolderAndFile(s);
             // The other user's process holds flock on this file during the victim's read and
             // write.
             makeFile(s.lock(), "", 0644, s.other);
         },
     .otherHoldsLock = true,
     .writeRefusal = "lock file {lock} belongs to another user (uid {other}); remove it",
     .check = [](const Scene& s) { EXPECT_EQ(readFile(s.file()), kStoredText); }},
    {.name = "OwnLockFileOpenToOthersIsMadePrivate",
     .needsOtherUser = false,
     .plant =
         [](Scene& s) {
             ownFolderAndFile(s);
             // The victim's own lock at 0644 is accepted, and the write narrows it to 0600.
             makeFile(s.lock(), "", 0644, s.victim);
         },
     .check =
         [](const Scene& s) {
             expectVictimsPrivateFile(s);
             EXPECT_EQ(fileMode(s.lock()), 0600u);
         }},
};

// A user victim switches to the unused id; a root victim keeps the test's own euid, so the same
// plants are met by a root reader and writer.
enum class Victim { user, root };

class PlantedTest : public testing::TestWithParam<std::tuple<PlantedCase, Victim>> {};

// What the victim's read and write reported, one line each.
struct Outcome {
    std::string read;
    std::string write;
};

// Takes the rest of the line after each tag. A missing tag gives "(missing)", so the comparison
// fails with a readable value. With no newline after the tag, substr stops at the end of the
// output.
Outcome parseOutcome(const std::string& output) {
    Outcome o;
    const auto line = [&](const std::string& tag) {
        const std::size_t at = output.find(tag);
        if (at == std::string::npos) return std::string("(missing)");
        const std::size_t end = output.find('\n', at);
        return output.substr(at + tag.size(), end - at - tag.size());
    };
    o.read = line("read: ");
    o.write = line("write: ");
    return o;
}

TEST_P(PlantedTest, ReadAndWriteAsTheVictim) {
    const auto& [c, victimKind] = GetParam();
    const TwoUsers users;
    if (!runningAsRoot()) {
        if (victimKind == Victim::root) GTEST_SKIP() << "the root victim needs root";
        if (c.needsOtherUser) GTEST_SKIP() << "planting as another user needs root";
    }
    // Without root, the current user is the victim and giveTo changes no owner, which is why cases
    // needing the other user were skipped above.
    Scene s(victimKind == Victim::root || !runningAsRoot() ? ::geteuid() : users.victim,
            users.other);
    // 0755 lets a victim with an id other than the test's reach the folders under the base.
    ASSERT_EQ(::chmod(s.base.str().c_str(), 0755), 0);
    makeFolder(s.base / ".config", 0755, s.victim);
    makeFolder(s.home(), 0755, s.victim);
    // plant runs only after the base, .config and home folders exist, as PlantedCase promises.
    c.plant(s);
    // The child inherits this. The read is given the path directly, but writeConfig receives only
    // the record, so the folder reaches it through this variable.
    ScopedEnv configDir("TORVEX_CONFIGDIR", s.base.str());

    std::unique_ptr<ChildProcess> holder;
    // The holder takes the lock before the victim starts, so the victim meets it already held.
    if (c.otherHoldsLock) {
        holder = holdLockAs(s.other, s.lock());
        ASSERT_TRUE(holder) << "the other user could not take the lock";
    }

    // The victim runs in a child process, so becomeUser never changes the test process's ids.
    // Results come back only as the printed lines.
    ChildProcess victim([&](ChildLink&) {
        ::alarm(kChildSeconds);
        // The root victim, and every victim when not running as root, keeps the current euid; only
        // the user victim switches.
        if (s.victim != ::geteuid() && !becomeUser(s.victim)) return 10;
        ::umask(022);
        auto [text, readErr] = torvexauth::internal::readCredentialsFile(s.file());
        std::printf("read: %s\n", readErr ? readErr.text().c_str() : ("ok " + text).c_str());
        // The write runs even when the read was refused, so each case reports both outcomes.
        const torvexauth::Error writeErr = torvexauth::writeConfig(sampleRecord("victim-access"));
        std::printf("write: %s\n", writeErr ? writeErr.text().c_str() : "ok");
        return 0;
    });
    const ChildExit result = victim.wait();
    // Released only after the victim has ended, so the lock was held throughout its read and
    // write.
    if (holder) holder->release();
    // Checked before the exit code, since a child killed by a signal has no exit code of its own.
    ASSERT_NE(result.signal, SIGALRM)
        << "the read or write did not end within " << kChildSeconds << " s: " << result.output;
    ASSERT_EQ(result.code, 0) << result.output;
    const Outcome outcome = parseOutcome(result.output);

    if (c.readRefusal.empty()) {
        EXPECT_EQ(outcome.read, "ok " + c.readText);
    } else {
        EXPECT_NE(outcome.read.find(s.expand(c.readRefusal)), std::string::npos) << outcome.read;
    }
    if (c.writeRefusal.empty()) {
        EXPECT_EQ(outcome.write, "ok");
    } else {
        EXPECT_NE(outcome.write.find(s.expand(c.writeRefusal)), std::string::npos) << outcome.write;
    }
    // Every case in kCases sets check, so it is called without a test; a new case must set one
    // too.
    c.check(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedTest,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Victim::user, Victim::root)),
                         [](const auto& info) {
                             // Names join the case and the kind of victim, e.g.
                             // FolderOpenToAll_AsRoot.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Victim::root ? "_AsRoot"
                                                                             : "_AsUser");
                         });

}  // namespace
}  // namespace torvexauth::test
