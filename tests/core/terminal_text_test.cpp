// Provider text on its way to a terminal: whatever could steer the terminal
// becomes U+FFFD, everything else stays as it was.
#include <gtest/gtest.h>

#include <string>

#include "core/terminal_text.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

// Kept as a std::string so expected outputs can be built with + around the replacement bytes.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Tab, line feed and a CR directly before LF stay. A lone CR, ESC, BEL, backspace, NUL, DEL and C1
// controls each become one replacement, while the printable rest of an escape sequence is left as
// text.
TEST(TerminalSafeTest, ReplacesWhatCouldSteerATerminal) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Invalid UTF-8 is replaced byte by byte: the three-byte surrogate gives three replacements,
    // the cut-short ending two and the four bytes beyond the range four. A valid character just
    // past the C1 range stays.
    const Case cases[] = {
        {"plain text stays", "Pat Doe <pat@example.com>", "Pat Doe <pat@example.com>"},
        {"non-ASCII letters stay", "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91",
         "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91"},
        {"line feed and tab stay", "a\tb\nc", "a\tb\nc"},
        {"CR before LF stays", "a\r\nb", "a\r\nb"},
        {"a lone CR could overwrite the line", "safe\rEVIL", "safe" + R + "EVIL"},
        {"CSI sequence", "\x1b[2Jx", R + "[2Jx"},
        {"OSC title with BEL", "\x1b]0;t\x07", R + "]0;t" + R},
        {"OSC 52 clipboard write", "\x1b]52;c;cm0gLXJm\x07", R + "]52;c;cm0gLXJm" + R},
        {"only the CR right before LF stays", "a\r\r\n", "a" + R + "\r\n"},
        {"backspace and NUL", std::string("a\bb\0c", 5), "a" + R + "b" + R + "c"},
        {"DEL", "a\x7f", "a" + R},
        {"C1 CSI as UTF-8",
         "a\xC2\x9B"
         "31m",
         "a" + R + "31m"},
        {"C1 range ends at U+009F", "\xC2\x9F\xC2\xA0", R + "\xC2\xA0"},
        {"a raw C1 byte is no UTF-8",
         "a\x9b"
         "31m",
         "a" + R + "31m"},
        {"overlong ESC", "\xC0\x9B", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"cut-short sequence at the end", "ok\xE2\x82", "ok" + R + R},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE labels each failure with its case name, because every case runs in this one
        // test.
        EXPECT_EQ(terminalSafe(c.text), c.shown);
    }
}

}  // namespace
}  // namespace torvexauth::test
