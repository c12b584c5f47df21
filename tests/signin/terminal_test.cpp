// What the sign-in draws on terminals: the self-erasing status line on
// standard error, and whether the headline on standard output is yellow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "child_process.h"
#include "signin/browser_flow.h"
#include "signin/status_line.h"
#include "test_env.h"

namespace torvexauth::test {
namespace {

// A pseudo-terminal; `slave` passes isatty(), `master` shows what was drawn.
class Pty {
  public:
    // Opens the master with O_NOCTTY so the test process does not take the terminal as its
    // controlling terminal. If posix_openpt, grantpt or unlockpt fails, the slave stays -1, and
    // the tests catch that with ASSERT_GE(pty.slave(), 0).
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
    // Copying is deleted because the destructor closes both descriptors, so a copy would close
    // them a second time.
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    // Closes only the descriptors that were actually opened; -1 marks one that was not.
    ~Pty() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    int slave() const { return slave_; }

    // Everything written so far.
    std::string drain() const {
        // Reads until the master stays silent for 100 ms or read returns 0 or an error. The result
        // is everything drawn up to that pause, so callers must finish writing first.
        std::string out;
        pollfd p{master_, POLLIN, 0};
        char buffer[1024];
        // The loop needs both a ready poll and POLLIN. A hang-up alone, with no data, ends the
        // loop instead of spinning.
        while (::poll(&p, 1, 100) == 1 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
};

// Minutes are not wrapped at 60, and seconds always take two digits. For example, 3725 s is 62 min
// 5 s, which gives "62:05".
TEST(StatusLine, ClockText) {
    EXPECT_EQ(StatusLine::text(std::chrono::seconds(0)),
              "Waiting for the sign-in to complete... 0:00");
    EXPECT_EQ(StatusLine::text(std::chrono::seconds(42)),
              "Waiting for the sign-in to complete... 0:42");
    EXPECT_EQ(StatusLine::text(std::chrono::seconds(3725)),
              "Waiting for the sign-in to complete... 62:05");
}

// Building and at once destroying a StatusLine captures its first draw followed by its erase. With
// colour, the text sits between dim (ESC[2m) and reset (ESC[0m), and the line is cleared with
// ESC[K. An empty NO_COLOR still colours. On a dumb terminal no escapes are used: the erase writes
// line.size() spaces between two carriage returns.
TEST(StatusLine, DrawnAndErasedOnATerminal) {
    const std::string line = "Waiting for the sign-in to complete... 0:00";
    const struct {
        const char* name;
        std::optional<std::string> noColor;
        std::optional<std::string> term;
        std::string expected;
    } cases[] = {
        {"colour", std::nullopt, "xterm", "\r\x1b[2m" + line + "\x1b[0m\x1b[K\r\x1b[K"},
        {"NO_COLOR empty still colours", "", "xterm", "\r\x1b[2m" + line + "\x1b[0m\x1b[K\r\x1b[K"},
        {"NO_COLOR", "1", "xterm", "\r" + line + "\x1b[K\r\x1b[K"},
        {"dumb terminal", std::nullopt, "dumb",
         "\r" + line + "\r" + std::string(line.size(), ' ') + "\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment is set before the Pty and StatusLine exist, because the StatusLine reads
        // it when constructed.
        ScopedEnv noColor("NO_COLOR", c.noColor);
        ScopedEnv term("TERM", c.term);
        Pty pty;
        ASSERT_GE(pty.slave(), 0);
        { StatusLine status(pty.slave()); }
        EXPECT_EQ(pty.drain(), c.expected);
    }
}

// TERM=dumb keeps escapes out of the output so plain substrings can be searched. Living 1200 ms
// lets the clock pass one second, so both 0:00 and 0:01 must have been drawn.
TEST(StatusLine, RedrawnEverySecond) {
    ScopedEnv term("TERM", "dumb");
    Pty pty;
    ASSERT_GE(pty.slave(), 0);
    {
        StatusLine status(pty.slave());
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    const std::string drawn = pty.drain();
    EXPECT_NE(drawn.find("complete... 0:00"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("complete... 0:01"), std::string::npos) << drawn;
}

// A pipe fails isatty. Once the write end is closed, read returning 0 (end of file) shows the
// StatusLine wrote nothing at all.
TEST(StatusLine, NothingWhenNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    { StatusLine status(fds[1]); }
    ::close(fds[1]);
    char byte;
    EXPECT_EQ(::read(fds[0], &byte, 1), 0);
    ::close(fds[0]);
}

// The headline's yellow depends on standard output itself, so each case runs
// in a child whose standard output is a terminal or a pipe.
TEST(Headline, ColourOnlyOnATerminalThatWantsIt) {
    const struct {
        const char* name;
        bool terminal;
        std::optional<std::string> noColor;
        std::optional<std::string> term;
        bool colour;
    } cases[] = {
        {"terminal", true, std::nullopt, "xterm", true},
        {"terminal, NO_COLOR empty", true, "", std::nullopt, true},
        {"terminal, NO_COLOR", true, "yes", "xterm", false},
        {"terminal, dumb", true, std::nullopt, "dumb", false},
        {"pipe", false, std::nullopt, "xterm", false},
    };
    // Each case runs in its own child, so the dup2 onto standard output never touches the test
    // runner's own standard output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv noColor("NO_COLOR", c.noColor);
        ScopedEnv term("TERM", c.term);
        Pty pty;
        ChildProcess child([&](ChildLink&) {
            // In the pipe case standard output is left as the child inherited it. Only the
            // terminal cases point it at the pty slave.
            if (c.terminal) ::dup2(pty.slave(), STDOUT_FILENO);
            // Exit codes 10 and 20 carry the child's yes-or-no answer back to the parent.
            return colourOnStandardOutput() ? 10 : 20;
        });
        EXPECT_EQ(child.wait().code, c.colour ? 10 : 20);
    }
}

}  // namespace
}  // namespace torvexauth::test
