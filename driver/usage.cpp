/*
 * Builds the help and version texts from one table with a row for each of four commands.
 * programUsage lists every row's synopsis and summary, then adds the help command and the global
 * options. commandUsage looks up one row and joins its synopsis, its summary made into a sentence,
 * and its details. versionText joins the build's version, provider and client id.
 */
#include "usage.h"

#include <array>
#include <string_view>

#include "core/settings.h"

namespace torvexauth::driver {

namespace {

// One row of help: the synopsis follows "torvexauth " in both usages, and the summary is reused as
// the opening sentence of the command's own usage.
struct CommandHelp {
    Command command;
    std::string_view synopsis;  // after "torvexauth "
    std::string_view summary;   // one line for the program's usage
    std::string_view details;   // the rest of the command's usage
};

// The row order is the order in which the commands appear in programUsage.
constexpr std::array<CommandHelp, 4> kHelp{{
    {Command::Status, "status [--json]",
     "show who is signed in and how fresh the stored credentials are",
     "Reads the credentials file only; nothing is sent and nothing is written.\n"
     "Exit status 0 when the file holds an access token, else 1 with the reason.\n"
     "\n"
     "Options:\n"
     "  --json  one JSON object on one line, with the same facts, for scripts\n"},
    {Command::Token, "token", "print the current access token for scripts",
     "Refreshes the stored tokens or signs in, as the bare command does, then\n"
     "prints the access token and a line feed on standard output. Everything\n"
     "else goes to standard error, so $(torvexauth token) captures the token alone.\n"
     "Exit status 1 when no token could be obtained or it is not printable ASCII.\n"},
    {Command::Login, "login [--device | --browser[=PROGRAM]]",
     "sign in anew, even when the stored tokens are fresh",
     "The new credentials replace the stored ones. The road is chosen by\n"
     "TORVEX_BROWSER unless an option chooses it for this run:\n"
     "\n"
     "Options:\n"
     "  --device            the device flow: a code to enter on any device\n"
     "  --browser           the desktop's default browser\n"
     "  --browser=PROGRAM   the browser program PROGRAM\n"
     "Exit status 1 when the sign-in fails.\n"},
    {Command::Logout, "logout", "revoke the refresh token and remove the credentials file",
     "Revokes the stored refresh token at the provider, then removes the\n"
     "credentials file (the lock file beside it stays). A failed revocation is\n"
     "reported and the file is removed all the same. Without a file there is\n"
     "nothing to do. Exit status 1 when the file cannot be removed, or when\n"
     "another process keeps writing it for more than a few seconds.\n"},
}};

// Linear search over the four rows; a command with no row falls back to the first row, the status
// command's.
const CommandHelp& helpFor(Command command) {
    for (const CommandHelp& help : kHelp) {
        if (help.command == command) return help;
    }
    return kHelp[0];
}

}  // namespace

std::string programUsage() {
    std::string text =
        "Usage: torvexauth [COMMAND]\n"
        "\n"
        "Without a command, makes sure the stored credentials are usable: refreshes\n"
        "them when they are old and signs in when they cannot be used.\n"
        "\n"
        "Commands:\n";
    // Each row gives two lines, e.g. "  torvexauth token\n      print the current access token for
    // scripts\n".
    for (const CommandHelp& help : kHelp) {
        text += "  torvexauth " + std::string(help.synopsis) + "\n      " +
                std::string(help.summary) + "\n";
    }
    // "help" is not a Command row, so its lines and the global options are written out here, after
    // the table.
    text +=
        "  torvexauth help [COMMAND]\n"
        "      show this usage, or a command's\n"
        "\n"
        "Options:\n"
        "  -h, --help  show this usage (after a command: the command's usage)\n"
        "  --version   show the version, the provider and the client id\n"
        "\n"
        "Exit status 2 when the command line is not understood.\n"
        "See torvexauth(1) for the environment, the files and every exit status.\n";
    return text;
}

std::string commandUsage(Command command) {
    const CommandHelp& help = helpFor(command);
    std::string sentence(help.summary);
    // The shift from lower to upper case holds only for 'a' to 'z', so every summary must be
    // non-empty and start with a lower-case letter; "show who…" becomes "Show who…".
    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');  // every summary starts in lower case
    // For Token: "Usage: torvexauth token\n\nPrint the current access token for scripts.\n", then
    // the details.
    return "Usage: torvexauth " + std::string(help.synopsis) + "\n\n" + sentence + ".\n" +
           std::string(help.details);
}

// Version, ProviderBaseURL and ClientID come from core/settings.h.
std::string versionText() {
    return "torvexauth " + std::string(Version) + "\nprovider: " + std::string(ProviderBaseURL) +
           "\nclient id: " + std::string(ClientID) + "\n";
}

}  // namespace torvexauth::driver
