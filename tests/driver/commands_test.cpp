// The driver's commands as users run them: the driver as a child process
// against the stand-in provider, each command line a row naming what it sets
// up and what must come out on each stream, the exit status and what becomes
// of the credentials file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "core/time_text.h"
#include "program_run.h"
#include "proxy_process.h"
#include "refresh_fixture.h"
#include "torvexauth/token.h"

namespace torvexauth::test {
namespace {

using torvexauth::standin::CannedAnswer;

// How prepare sets up the credentials file before a row's run. Nothing leaves no file at all, and
// prepare then returns empty text.
enum class Stored {
    Nothing,
    Fresh,    // written 5 minutes ago
    Old,      // written 31 minutes ago: the next run refreshes
    Damaged,  // not JSON
    Hostile,  // a display name full of terminal control sequences
    NoToken,  // a record without any access token
};

// What the switch at the end of Runs checks about the credentials file. Unchanged compares the
// file's text with the text prepare returned.
enum class FileAfter {
    Unchanged,
    Rewritten,  // other bytes, still a record
    Removed,
    Absent,    // there is no file (the folder may have been made)
    NoFolder,  // not even the configuration folder was made
};

// One command line and everything expected from it. The defaults describe a run with no arguments
// and no stored file that exits 0, leaves the file unchanged and sends no revocation. Designated
// initializers in kRows must follow this field order.
struct Row {
    const char* name;
    std::vector<std::string> args = {};
    Stored stored = Stored::Nothing;
    // Set for the child; "{browser}" is a test browser that follows the
    // provider's redirects, "{closed}" a proxy URL on which nothing listens.
    EnvChanges env = {};
    // The path is read only when scripted holds an answer. The script is installed before the run,
    // so the driver meets it on its first request to that path.
    const char* scriptedPath = nullptr;  // a canned answer for this path ...
    std::optional<CannedAnswer> scripted = std::nullopt;
    // Expected exit status. The rows use 1 for a failed command and 2 for a command line that is
    // not understood.
    int status = 0;
    // Texts that must appear on each stream; "{path}" is the file's path.
    std::vector<std::string> out = {};
    // Same rule as for standard output.
    std::vector<std::string> err = {};
    bool outIsToken = false;       // standard output is exactly the current token and a line feed
    const char* outNot = nullptr;  // a text that must not be on standard output
    // Requires standard output to be exactly empty, not merely free of the listed texts.
    bool outEmpty = false;
    // Requires standard error to be exactly empty.
    bool errEmpty = false;
    FileAfter file = FileAfter::Unchanged;
    int revocations = 0;   // requests to "/oauth/revoke"
    bool offline = false;  // no request at all may reach the provider
};

// GoogleTest calls this to print a parameter, so failure messages show the row's name instead of
// the struct's bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Start of the usage text, expected on standard error after a refusal of an unknown command or
// option.
const std::string kUsageHead = "Usage: torvexauth";
const std::string kRefusal = "torvexauth: ";
const std::string kDevicePrompt = "Please visit following URL from any device: \n";
const std::string kBrowserHeadline = "browser should now be opening:";

// The provider sends the browser back with an error instead of a code.
CannedAnswer refusedSignIn() {
    // A redirect with an empty body. Its Location carries error and error_description in place of
    // a code, and the decoded description is the text LoginRefused expects in the driver's error
    // message.
    CannedAnswer refusal = CannedAnswer::respond(302, "", "text/plain");
    refusal.headers = {{"Location",
                        "http://localhost:9092/oauth/callback?error=access_denied&"
                        "error_description=User%20did%20not%20authorize%20the%20request"}};
    return refusal;
}

// Each row becomes one test named by its name field through INSTANTIATE_TEST_SUITE_P below, so
// names must be unique and made only of letters, digits and underscores.
const std::vector<Row> kRows = {
    // --- status: offline, from the file alone
    {.name = "StatusWithoutFile",
     .args = {"status"},
     .status = 1,
     .out = {"Not signed in: no credentials file at {path}\n"},
     .errEmpty = true,
     .file = FileAfter::NoFolder,
     .offline = true},
    {.name = "StatusFresh",
     .args = {"status"},
     .stored = Stored::Fresh,
     .out = {"Signed in as Pat & Doe <pat.doe@example.com>\n", "  Credentials file: {path}\n",
             "  Issuer:           https://localhost:18443/\n", ", 5 minutes ago\n",
             "  ID token expires: 2024-05-01T", "  Next run:         uses the stored tokens\n"},
     .errEmpty = true,
     .offline = true},
    {.name = "StatusOld",
     .args = {"status"},
     .stored = Stored::Old,
     .out = {"Signed in as Pat & Doe", ", 31 minutes ago\n",
             "  Next run:         refreshes the tokens"},
     .errEmpty = true,
     .offline = true},
    {.name = "StatusDamaged",
     .args = {"status"},
     .stored = Stored::Damaged,
     .status = 1,
     .out = {"Not signed in: the credentials file {path} is damaged: "},
     .errEmpty = true,
     .offline = true},
    {.name = "StatusWithoutAccessToken",
     .args = {"status"},
     .stored = Stored::NoToken,
     .status = 1,
     .out = {"Not signed in: the credentials file {path} holds no access token\n"},
     .offline = true},
    {.name = "StatusCleansProviderText",
     .args = {"status"},
     .stored = Stored::Hostile,
     .out = {"Signed in as \xEF\xBF\xBD[2J\xEF\xBF\xBD]0;pwned\xEF\xBF\xBDMallory <"},
     .offline = true},
    {.name = "StatusJSONEscapesProviderText",
     .args = {"status", "--json"},
     .stored = Stored::Hostile,
     .out = {R"("user": "\u001b[2J\u001b]0;pwned\u0007Mallory")"},
     .offline = true},

    // --- token: the bare command's work, then the token alone
    {.name = "TokenFresh",
     .args = {"token"},
     .stored = Stored::Fresh,
     .outIsToken = true,
     .errEmpty = true},
    {.name = "TokenOldIsRefreshedFirst",
     .args = {"token"},
     .stored = Stored::Old,
     .outIsToken = true,
     .outNot = "old-access",
     .file = FileAfter::Rewritten},
    {.name = "TokenDeviceSignInPromptsOnStandardError",
     .args = {"token"},
     .env = {{"TORVEX_BROWSER", std::nullopt}},
     .err = {kDevicePrompt},
     .outIsToken = true,
     .file = FileAfter::Rewritten},
    {.name = "TokenFailedSignIn",
     .args = {"token"},
     .env = {{"TORVEX_BROWSER", "{browser}"}},
     .scriptedPath = "/authorize",
     .scripted = refusedSignIn(),
     .status = 1,
     .err = {"Attempt to run the OAuth2 PKCE workflow with a local callback HTTP server failed.\n",
             "torvexauth: no access token could be obtained\n"},
     .outEmpty = true,
     .file = FileAfter::Absent},
    {.name = "TokenNotPrintableIsRefused",
     .args = {"token"},
     .stored = Stored::Old,
     .scriptedPath = "/oauth/token",
     .scripted = CannedAnswer::respond(
         200, R"({"access_token": "abc\u001b]0;x\u0007def", "id_token": "a.b.c"})"),
     .status = 1,
     .err = {"not printable ASCII"},
     .outEmpty = true,
     .file = FileAfter::Rewritten},

    // --- login: a sign-in whatever the stored tokens are
    {.name = "LoginWithFreshTokensByBrowserOption",
     .args = {"login", "--browser={browser}"},
     .stored = Stored::Fresh,
     .env = {{"TORVEX_BROWSER", "none"}},
     .out = {kBrowserHeadline, "Signed in as Pat Doe <pat.doe@example.com>.\n"},
     .errEmpty = true,
     .file = FileAfter::Rewritten},
    {.name = "LoginDeviceOptionOverridesTheEnvironment",
     .args = {"login", "--device"},
     .stored = Stored::Fresh,
     .env = {{"TORVEX_BROWSER", "{browser}"}},
     .out = {kDevicePrompt, "Signed in as Pat Doe <pat.doe@example.com>.\n"},
     .file = FileAfter::Rewritten},
    {.name = "LoginRefused",
     .args = {"login"},
     .stored = Stored::Fresh,
     .env = {{"TORVEX_BROWSER", "{browser}"}},
     .scriptedPath = "/authorize",
     .scripted = refusedSignIn(),
     .status = 1,
     .out = {"Attempt to run the OAuth2 PKCE workflow with a local callback HTTP server failed.\n"},
     .err = {"torvexauth: the sign-in failed: User did not authorize the request\n"}},

    // --- logout: revoke, then remove
    {.name = "LogoutRevocationAnswered",
     .args = {"logout"},
     .stored = Stored::Fresh,
     .out = {"Revoked the refresh token at the provider.\n",
             "Removed the credentials file {path}.\n"},
     .errEmpty = true,
     .file = FileAfter::Removed,
     .revocations = 1},
    {.name = "LogoutRevocationRefused",
     .args = {"logout"},
     .stored = Stored::Fresh,
     .scriptedPath = "/oauth/revoke",
     .scripted = CannedAnswer::jsonError(400, "invalid_request", "No \x1b[31mway"),
     .out = {"Removed the credentials file {path}.\n"},
     .err = {"torvexauth: the refresh token could not be revoked: the provider refused with "
             "status 400: invalid_request (No \xEF\xBF\xBD[31mway)\n"},
     .file = FileAfter::Removed,
     .revocations = 1},
    {.name = "LogoutProviderUnreachable",
     .args = {"logout"},
     .stored = Stored::Fresh,
     .env = {{"TORVEX_AUTH0_HTTP_PROXY", "{closed}"}},
     .out = {"Removed the credentials file {path}.\n"},
     .err = {"torvexauth: the refresh token could not be revoked: the provider could not be "
             "reached: "},
     .file = FileAfter::Removed},
    {.name = "LogoutDamagedFileIsRemovedWithoutRevocation",
     .args = {"logout"},
     .stored = Stored::Damaged,
     .out = {"Removed the credentials file {path}.\n"},
     .err = {"no token can be revoked"},
     .file = FileAfter::Removed},
    {.name = "LogoutWithoutFile",
     .args = {"logout"},
     .out = {"Not signed in: no credentials file at {path}; nothing to do.\n"},
     .errEmpty = true,
     .file = FileAfter::NoFolder,
     .offline = true},

    // --- help, version, and command lines that are not understood
    {.name = "Help",
     .args = {"--help"},
     .out = {"Usage: torvexauth [COMMAND]\n"},
     .errEmpty = true},
    {.name = "ShortHelp", .args = {"-h"}, .out = {"torvexauth logout\n"}, .errEmpty = true},
    {.name = "HelpCommand",
     .args = {"help", "login"},
     .out = {"Usage: torvexauth login [--device | --browser[=PROGRAM]]\n"},
     .errEmpty = true},
    {.name = "CommandHelp",
     .args = {"status", "--json", "--help"},
     .out = {"Usage: torvexauth status [--json]\n"},
     .errEmpty = true,
     .offline = true},
    {.name = "Version",
     .args = {"--version"},
     .out = {"torvexauth " + std::string(Version) + "\nprovider: " + std::string(ProviderBaseURL) +
             "\nclient id: " + std::string(ClientID) + "\n"},
     .errEmpty = true},
    {.name = "UnknownCommand",
     .args = {"frobnicate"},
     .status = 2,
     .err = {"torvexauth: unknown command 'frobnicate'\n", kUsageHead},
     .outEmpty = true,
     .offline = true},
    {.name = "UnknownOption",
     .args = {"--frobnicate"},
     .status = 2,
     .err = {"torvexauth: unknown option '--frobnicate'\n", kUsageHead},
     .outEmpty = true},
    {.name = "UnknownCommandOption",
     .args = {"status", "--yaml"},
     .stored = Stored::Fresh,
     .status = 2,
     .err = {"torvexauth: unknown option '--yaml' for status\n",
             "Usage: torvexauth status [--json]\n"},
     .outEmpty = true,
     .offline = true},
    {.name = "TwoFlows",
     .args = {"login", "--device", "--browser"},
     .status = 2,
     .err = {"torvexauth: login takes one of --device and --browser\n"},
     .outEmpty = true,
     .offline = true},
    {.name = "ArgumentToTokenRefused",
     .args = {"token", "extra"},
     .stored = Stored::Fresh,
     .status = 2,
     .err = {"torvexauth: unexpected argument 'extra' for token\n"},
     .outEmpty = true,
     .offline = true},
    {.name = "HelpForNoCommand",
     .args = {"help", "nope"},
     .status = 2,
     .err = {"torvexauth: no help for 'nope'"},
     .outEmpty = true},
    {.name = "ControlCharactersOfAnArgumentAreCleaned",
     .args = {"\x1b]0;pwned\x07"},
     .status = 2,
     .err = {"torvexauth: unknown command '\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD'\n"},
     .outEmpty = true},
};

// Fills each mark in the order given, moving the text through every fill call instead of copying
// it.
std::string fillAll(std::string text,
                    const std::vector<std::pair<std::string, std::string>>& marks) {
    for (const auto& [name, value] : marks) text = fill(std::move(text), name, value);
    return text;
}

class CommandTest : public RefreshTest {
  protected:
    bool fixedPort() const override { return true; }

    // Stores the fixture's file with an update time lying age in the past, written as local RFC
    // 3339 time. Its return value serves as the file text a row expects to stay unchanged.
    std::string storeAged(std::chrono::minutes age) {
        return store(formatRfc3339Local(std::chrono::system_clock::now() - age));
    }

    // Returns the file's text before the run, or empty text when no file is made.
    std::string prepare(Stored stored) {
        switch (stored) {
            case Stored::Nothing:
                return {};
            case Stored::Fresh:
                return storeAged(std::chrono::minutes(5));
            case Stored::Old:
                return storeAged(std::chrono::minutes(31));
            case Stored::Damaged:
                // A valid file is stored first so the folder and file exist. It is then cut down
                // to JSON that ends mid-object, and those damaged bytes are returned.
                storeAged(std::chrono::minutes(5));
                writeFile(path(), "{\"updated\": ");
                return fileText();
            case Stored::Hostile: {
                std::string text = kStoredFile;
                // The 9 replaced characters are exactly "Pat & Doe". Their place is taken by JSON
                // escapes of control characters, so the name the driver decodes carries terminal
                // sequences.
                text.replace(text.find("Pat & Doe"), 9, R"(\u001b[2J\u001b]0;pwned\u0007Mallory)");
                return store(formatRfc3339Local(std::chrono::system_clock::now()), text);
            }
            case Stored::NoToken: {
                std::string text = kStoredFile;
                // Each pass searches from the start and removes one 10-character "old-access". The
                // loop ends when none is left, so the record holds no access token at all.
                for (std::size_t at; (at = text.find("old-access")) != std::string::npos;) {
                    text.replace(at, 10, "");
                }
                return store(formatRfc3339Local(std::chrono::system_clock::now()), text);
            }
        }
        // Unreachable for any listed enumerator; it only gives the function a return on every
        // path.
        return {};
    }

    // The "closed" value points at a loopback port obtained from freeLoopbackPort, used as a proxy
    // on which nothing listens.
    std::vector<std::pair<std::string, std::string>> marks() const {
        return {{"path", path()},
                {"browser", TORVEX_FOLLOW_REDIRECTS_BROWSER},
                {"closed", "http://127.0.0.1:" + std::to_string(freeLoopbackPort())}};
    }

    // Fills the marks into every argument and into every environment value that is set. A value of
    // nullopt, which removes the variable, is left as it is. The environment is taken by value, so
    // the row's own changes are not altered.
    ProgramRun runDriver(const std::vector<std::string>& args, EnvChanges env = {}) {
        const auto filled = marks();
        std::vector<std::string> words;
        for (const std::string& arg : args) words.push_back(fillAll(arg, filled));
        for (auto& [name, value] : env) {
            if (value) value = fillAll(*value, filled);
        }
        ProgramRun run = runProgram(TORVEX_DRIVER_PATH, words, env);
        // A run that timed out counts as a failure, but its result is still returned so the
        // caller's checks report what came out.
        EXPECT_FALSE(run.timedOut) << "the driver did not finish; it was killed";
        return run;
    }

    // Read from the file's JSON directly, not through the library, whose
    // choice of token is under test: after a refresh the current token is the
    // token answer's, which differs from the top-level "token".
    std::string currentToken() {
        // Parsing with exceptions turned off yields a discarded value on bad input, which is not
        // an object, so a damaged or missing file gives the sentinel text instead of throwing.
        const auto file = nlohmann::json::parse(fileText(), nullptr, false);
        if (!file.is_object()) return "<no readable file>";
        // A missing or non-string pointer target falls back to the empty default.
        const std::string answer =
            file.value(nlohmann::json::json_pointer("/pkce_response/access_token"), "");
        // Without a token answer, the top-level token is the current one.
        return answer.empty() ? file.value("token", "") : answer;
    }

    bool configFolderExists() const {
        // Two parent_path steps reach the folder above the credentials file's own folder. NoFolder
        // rows require that not even this was created.
        return std::filesystem::exists(std::filesystem::path(path()).parent_path().parent_path());
    }

    static bool nameExists(const std::string& name) {
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link counts as existing even when its
        // target is gone, and the link test can tell the link apart from its target.
        return ::lstat(name.c_str(), &st) == 0;
    }
};

// Runs the shared fixture once for each Row in kRows.
class CommandLineTest : public CommandTest, public testing::WithParamInterface<Row> {};

// Order matters: the file is stored and the answer scripted before the provider's request log is
// cleared, so only the driver's own requests are counted afterwards.
TEST_P(CommandLineTest, Runs) {
    const Row& row = GetParam();
    const std::string before = prepare(row.stored);
    if (row.scripted) provider().script(row.scriptedPath, *row.scripted);
    provider().clearRequests();

    const ProgramRun run = runDriver(row.args, row.env);
    // Both streams are attached to every failure reported below.
    SCOPED_TRACE("standard output:\n" + run.out + "\nstandard error:\n" + run.err);

    EXPECT_EQ(run.code, row.status);
    // The marks are filled again so expected texts hold the same path and browser the run was
    // given.
    const auto filled = marks();
    for (const std::string& text : row.out) {
        EXPECT_NE(run.out.find(fillAll(text, filled)), std::string::npos) << "missing: " << text;
    }
    for (const std::string& text : row.err) {
        EXPECT_NE(run.err.find(fillAll(text, filled)), std::string::npos) << "missing: " << text;
    }
    if (row.outNot) {
        // This text is searched for as it is, with no marks filled.
        EXPECT_EQ(run.out.find(row.outNot), std::string::npos);
    }
    if (row.outEmpty) {
        EXPECT_EQ(run.out, "");
    }
    if (row.errEmpty) {
        EXPECT_EQ(run.err, "");
    }
    if (row.outIsToken) {
        // The token is read after the run, so it is the one the run left in the file. The
        // emptiness check keeps a lone line feed from passing.
        const std::string token = currentToken();
        EXPECT_EQ(run.out, token + "\n");
        EXPECT_FALSE(token.empty());
    }
    // Neither stream is a terminal here: no escape sequence may reach them.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);

    switch (row.file) {
        case FileAfter::Unchanged:
            EXPECT_EQ(fileText(), before);
            break;
        case FileAfter::Rewritten:
            // Rewritten requires different bytes that still parse as a JSON object.
            EXPECT_NE(fileText(), before);
            EXPECT_NE(currentToken(), "<no readable file>");
            break;
        case FileAfter::Removed:
            EXPECT_FALSE(nameExists(path()));
            EXPECT_TRUE(nameExists(path() + ".lck"));  // the lock file stays
            break;
        case FileAfter::Absent:
            EXPECT_FALSE(nameExists(path()));
            break;
        case FileAfter::NoFolder:
            EXPECT_FALSE(configFolderExists());
            break;
    }
    // Checked for every row: a row that sets no revocations must send none.
    EXPECT_EQ(provider().requestsTo("/oauth/revoke").size(),
              static_cast<std::size_t>(row.revocations));
    if (row.offline) {
        // Offline rows must send nothing at all to the provider, not even a refresh or discovery
        // request.
        EXPECT_TRUE(provider().requests().empty());
    }
}

// The generator names each instantiated test after its row, so a failure names the command line
// that failed.
INSTANTIATE_TEST_SUITE_P(Commands, CommandLineTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// A 31-minute-old file: status reads it without refreshing and reports next_run as "refresh". The
// age is allowed ten extra minutes for the run itself. The stored ID token's exp lies in the past,
// so its time left is negative.
TEST_F(CommandTest, StatusJSONHasStableKeysForScripts) {
    storeAged(std::chrono::minutes(31));
    const ProgramRun run = runDriver({"status", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(run.out.back(), '\n');
    // The only line feed is the final one, so the JSON is printed on a single line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // one line
    const auto status = nlohmann::json::parse(run.out);
    EXPECT_EQ(status["signed_in"], true);
    EXPECT_EQ(status["reason"], "");
    EXPECT_EQ(status["path"], path());
    EXPECT_EQ(status["user"], "Pat & Doe");
    EXPECT_EQ(status["email"], "pat.doe@example.com");
    EXPECT_EQ(status["issuer"], "https://localhost:18443/");
    EXPECT_GE(status["updated_age_seconds"].get<double>(), 31 * 60);
    EXPECT_LT(status["updated_age_seconds"].get<double>(), 41 * 60);
    EXPECT_EQ(status["id_token_exp"], 1714564800);
    EXPECT_TRUE(status["id_token_expires"].is_string());
    EXPECT_LT(status["id_token_expires_in_seconds"].get<double>(), 0);
    EXPECT_EQ(status["next_run"], "refresh");
}

// After a refresh the current ID token is the token answer's, whose expiry
// the status reads without verifying it; the claims stored at sign-in keep
// their older one.
TEST_F(CommandTest, StatusTellsTheExpiryOfTheRefreshedIDToken) {
    storeAged(std::chrono::minutes(31));
    // This run refreshes the stored tokens first and so writes a token answer into the file.
    ASSERT_EQ(runDriver({"token"}).code, 0);
    const ProgramRun run = runDriver({"status", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto status = nlohmann::json::parse(run.out);
    EXPECT_EQ(status["next_run"], "use");
    const double expiresIn = status["id_token_expires_in_seconds"].get<double>();
    // The bounds allow up to ten minutes between the refresh and this status run.
    EXPECT_GT(expiresIn, 86400 - 600);  // the stand-in's tokens live a day
    EXPECT_LE(expiresIn, 86400);
}

TEST_F(CommandTest, LogoutRevokesTheStoredRefreshTokenAtTheProvider) {
    storeAged(std::chrono::minutes(5));
    // A refresh with the stored token succeeds before logout, which shows that the failure after
    // logout comes from the revocation.
    ASSERT_FALSE(RefreshToken(refreshToken()).err);  // it works before

    const ProgramRun run = runDriver({"logout"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto requests = provider().requestsTo("/oauth/revoke");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The form body must hold the client id, then the stored refresh token, in this order.
    EXPECT_EQ(requests[0].body, "client_id=" + std::string(ClientID) + "&token=" + refreshToken());
    EXPECT_TRUE(RefreshToken(refreshToken()).err);  // and no longer after
}

TEST_F(CommandTest, LogoutRevokesThroughTheProvidersProxy) {
    storeAged(std::chrono::minutes(5));
    ProxyProcess proxy = ProxyProcess::httpConnect();
    // The log is taken before the run so only the lines written by this logout are searched.
    const std::string logBefore = proxy.log();
    const ProgramRun run = runDriver({"logout"}, {{"TORVEX_AUTH0_HTTP_PROXY", proxy.url()}});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(provider().requestsTo("/oauth/revoke").size(), 1u);
    // The tunnel must have been opened to the provider's host and port.
    EXPECT_NE(proxy.log().substr(logBefore.size()).find("CONNECT " + standinHostPort()),
              std::string::npos);
}

TEST_F(CommandTest, LogoutRemovesALinkButNotWhatItPointsTo) {
    storeAged(std::chrono::minutes(5));
    // The real file is moved aside and a symbolic link put in its place. Logout must remove the
    // link alone and leave the target's bytes as they were.
    const std::string target = path() + ".real";
    std::filesystem::rename(path(), target);
    std::filesystem::create_symlink(target, path());
    const std::string targetText = readFile(target);

    const ProgramRun run = runDriver({"logout"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(nameExists(path()));
    EXPECT_EQ(readFile(target), targetText);
}

// Another writer keeps the lock: logout waits a few seconds, then gives up
// without revoking or removing anything.
TEST_F(CommandTest, LogoutGivesUpWhenTheLockStaysTaken) {
    const std::string before = storeAged(std::chrono::minutes(5));
    const std::string lockPath = path() + ".lck";
    // The child takes an exclusive flock on the lock file and holds it until released. If it
    // cannot open or lock the file, it returns 1 without signalling ready.
    ChildProcess holder([&](ChildLink& link) {
        const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
        link.ready();
        link.awaitRelease();
        return 0;
    });
    // The driver must not start before the lock is actually held.
    ASSERT_TRUE(holder.waitUntilReady());

    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = runDriver({"logout"});
    // Only the driver's run is timed, and the lock is released only afterwards, so the driver
    // cannot win the lock by the holder letting go.
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.release();

    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("another process is writing the credentials file"), std::string::npos)
        << run.err;
    // Logout must have kept trying for at least four seconds before giving up.
    EXPECT_GE(waited, std::chrono::seconds(4));
    // Giving up leaves the file's bytes untouched and sends no revocation.
    EXPECT_EQ(fileText(), before);
    EXPECT_TRUE(provider().requestsTo("/oauth/revoke").empty());
}

}  // namespace
}  // namespace torvexauth::test
