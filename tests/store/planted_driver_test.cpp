// What the user sees when another user has planted something around the
// credentials file: the driver runs as a process of an ordinary user
// (through setpriv, as an unused numeric user id) against the stand-in
// provider, while the planted folders, files, links and the lock holder
// belong to a second such user id.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/time_text.h"
#include "other_users.h"
#include "standin_fixture.h"
#include "store/credentials_file.h"
#include "store/credentials_json.h"

namespace torvexauth::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kDriverSeconds = 60;  // a driver run that hangs fails after this
constexpr const char* kSetpriv = "/usr/bin/setpriv";

const std::string kNotStored = "The sign-in succeeded, but its credentials were not stored: ";

class PlantedDriverTest;

struct DriverCase {
    const char* name;
    // Runs the driver once on a clean folder first, so that valid
    // credentials of the victim's are stored, then ages them for a refresh.
    bool signedInBefore = false;
    std::function<void(PlantedDriverTest&)> plant{};
    bool otherHoldsLock = false;
    // Lines standard error must hold, and a text it must not hold.
    std::vector<std::string> errorLines{};
    std::string notInErrors{};
    std::function<void(PlantedDriverTest&)> check{};
};

struct DriverRun {
    ChildExit exit;
    std::string errors;  // standard error
};

class PlantedDriverTest : public FixedPortStandinTest,
                          public testing::WithParamInterface<DriverCase> {
  public:
    void SetUp() override {
        if (!runningAsRoot()) GTEST_SKIP() << "running as a second user needs root";
        if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " is missing";
        StandinTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(::chmod(base.str().c_str(), 0755), 0);
        // The victim reads the stand-in's authority from a copy it may read.
        fs::copy_file(provider().caFile(), ca());
        ASSERT_EQ(::chmod(ca().c_str(), 0644), 0);
        makeFolder(base / ".config", 0755, users.victim);
        makeFolder(home(), 0755, users.victim);
    }

    // Runs the driver as the victim, standard output and error apart.
    DriverRun runDriver() {
        const std::string errorsFile = base / ("errors-" + std::to_string(runs++));
        ChildProcess child([&](ChildLink&) {
            ::alarm(kDriverSeconds);  // stays armed across exec
            const int errors = ::open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0 ||
                ::chdir(base.str().c_str()) != 0) {
                return 126;
            }
            ::setenv("TORVEX_CONFIGDIR", base.str().c_str(), 1);
            ::setenv("SSL_CERT_FILE", ca().c_str(), 1);
            ::unsetenv("TORVEX_BROWSER");
            const std::string id = std::to_string(users.victim);
            const std::string reuid = "--reuid=" + id, regid = "--regid=" + id;
            ::execl(kSetpriv, kSetpriv, reuid.c_str(), regid.c_str(), "--clear-groups",
                    TORVEX_DRIVER_PATH, static_cast<char*>(nullptr));
            return 127;
        });
        DriverRun run{child.wait(), {}};
        run.errors = readFile(errorsFile);
        return run;
    }

    std::string ca() const { return base / "ca.pem"; }
    std::string home() const { return base / "home"; }
    std::string dir() const { return base / ".config/torvex"; }
    std::string file() const { return dir() + "/credentials.db"; }
    std::string lock() const { return file() + ".lck"; }

    // Replaces "{dir}", "{file}", "{lock}" and "{other}".
    std::string expand(const std::string& text) const {
        return replaceMarks(text, {{"{dir}", dir()},
                                   {"{file}", file()},
                                   {"{lock}", lock()},
                                   {"{other}", std::to_string(users.other)}});
    }

    TorvexTokenFormat storedRecord() const {
        TorvexTokenFormat record;
        EXPECT_FALSE(decodeCredentials(readFile(file()), record)) << readFile(file());
        return record;
    }

    // Sets the stored credentials' "updated" an hour back, so the next run
    // refreshes them and writes them back. The file keeps its owner.
    void ageCredentials() {
        TorvexTokenFormat record = storedRecord();
        record.Updated =
            formatRfc3339Local(std::chrono::system_clock::now() - std::chrono::hours(1));
        writeFile(file(), encodeCredentials(record).value);
    }

    TempDir base;
    const TwoUsers users;
    int runs = 0;
};

// Cases show by their names in test output.
void PrintTo(const DriverCase& c, std::ostream* out) {
    *out << c.name;
}

void expectNothingStoredIn(const std::string& dir) {
    EXPECT_TRUE(fs::is_empty(dir)) << "something was written into a refused folder";
}

const DriverCase kCases[] = {
    {.name = "FolderOpenToAll",
     .plant = [](PlantedDriverTest& t) { makeFolder(t.dir(), 0777, t.users.victim); },
     .errorLines = {"Token refresh failed: credentials folder {dir} can be written by other "
                    "users; run: chmod go-w {dir}\n",
                    kNotStored + "credentials folder {dir} can be written by other users; run: "
                                 "chmod go-w {dir}\n"},
     .check = [](PlantedDriverTest& t) { expectNothingStoredIn(t.dir()); }},
    {.name = "FolderOfAnotherUser",
     .plant = [](PlantedDriverTest& t) { makeFolder(t.dir(), 0777, t.users.other); },
     .errorLines = {"Token refresh failed: credentials folder {dir} belongs to another user "
                    "(uid {other}); move it away",
                    kNotStored + "credentials folder {dir} belongs to another user (uid {other})"},
     .check = [](PlantedDriverTest& t) { expectNothingStoredIn(t.dir()); }},
    {.name = "LinkToTheShellStartUpFile",
     .plant =
         [](PlantedDriverTest& t) {
             makeFolder(t.dir(), 0755, t.users.victim);
             makeFile(t.home() + "/.bashrc", kShellStartUp, 0644, t.users.victim);
             makeLink(t.file(), t.home() + "/.bashrc", t.users.other);
         },
     .errorLines = {"Token refresh failed: symbolic link {file} belongs to another user (uid "
                    "{other}); remove it\n",
                    kNotStored + "symbolic link {file} belongs to another user (uid {other}); "
                                 "remove it\n"},
     .check =
         [](PlantedDriverTest& t) {
             EXPECT_EQ(readFile(t.home() + "/.bashrc"), kShellStartUp);
             EXPECT_TRUE(fs::is_symlink(t.file()));
         }},
    {.name = "ForeignFileOpenToAllIsReplacedByTheVictimsOwn",
     .plant =
         [](PlantedDriverTest& t) {
             makeFolder(t.dir(), 0755, t.users.victim);
             makeFile(t.file(), kPlantedText, 0666, t.users.other);
         },
     .errorLines = {"Token refresh failed: credentials file {file} belongs to another user (uid "
                    "{other}); it is not read, and the next sign-in replaces it\n"},
     .notInErrors = kNotStored,
     .check =
         [](PlantedDriverTest& t) {
             EXPECT_EQ(ownerOf(t.file()), t.users.victim);
             EXPECT_EQ(fileMode(t.file()), 0600u);
             EXPECT_EQ(t.storedRecord().Email, "pat.doe@example.com");
             // From now on the stored credentials stand, without a word.
             const DriverRun again = t.runDriver();
             EXPECT_EQ(again.exit.code, 0);
             EXPECT_EQ(again.exit.output + again.errors, "");
         }},
    {.name = "ForeignLockFileHeldByAnotherProcess",
     .signedInBefore = true,
     .plant =
         [](PlantedDriverTest& t) {
             fs::remove(t.lock());
             makeFile(t.lock(), "", 0644, t.users.other);
         },
     .otherHoldsLock = true,
     .errorLines = {"Token refresh failed: lock file {lock} belongs to another user (uid "
                    "{other}); remove it\n",
                    kNotStored + "lock file {lock} belongs to another user (uid {other}); "
                                 "remove it\n"}},
};

TEST_P(PlantedDriverTest, RefusalIsShownAndNothingIsWrittenThere) {
    const DriverCase& c = GetParam();
    if (c.signedInBefore) {
        const DriverRun first = runDriver();
        ASSERT_EQ(first.exit.code, 0) << first.exit.output << first.errors;
        ASSERT_EQ(first.errors, "");
        ageCredentials();
    }
    c.plant(*this);
    const std::string before = fs::exists(file()) ? readFile(file()) : "";

    std::unique_ptr<ChildProcess> holder;
    if (c.otherHoldsLock) {
        holder = holdLockAs(users.other, lock());
        ASSERT_TRUE(holder) << "the other user could not take the lock";
    }

    const DriverRun run = runDriver();
    if (holder) holder->release();
    ASSERT_NE(run.exit.signal, SIGALRM)
        << "the driver did not end within " << kDriverSeconds << " s: " << run.exit.output;
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.code, 0);
    for (const std::string& line : c.errorLines) {
        EXPECT_NE(run.errors.find(expand(line)), std::string::npos)
            << "missing: " << expand(line) << "\nstandard error:\n"
            << run.errors;
    }
    if (!c.notInErrors.empty()) {
        EXPECT_EQ(run.errors.find(c.notInErrors), std::string::npos) << run.errors;
    }
    if (c.signedInBefore) {
        EXPECT_EQ(readFile(file()), before) << "the stored credentials changed";
    }
    if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedDriverTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvexauth::test
