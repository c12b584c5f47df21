/*
 * Parses dotenv text into key/value pairs and sets them in the process environment. A Cursor walks
 * the text once. parseDotEnv skips blank lines and "#" comments, drops an optional "export "
 * prefix, then reads a key, "=", and a quoted or unquoted value. It rejects the whole text at the
 * first malformed entry. loadDotEnv sets variables only after the whole file has parsed, in file
 * order and overwriting existing ones, so a repeated key ends with its last value.
 */
#include "torvexauth/dotenv.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "core/dotenv_parse.h"
#include "core/whole_file.h"

namespace torvexauth {

namespace internal {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
bool isKeyStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    // Unlike peek, this does not check the index, so every caller tests atEnd or peeks a known
    // character first.
    char take() { return text_[pos_++]; }
    void skipBlanks() {
        while (!atEnd() && isBlank(peek())) ++pos_;
    }
    void skipSpaceAndNewlines() {
        while (!atEnd() && (isBlank(peek()) || peek() == '\n' || peek() == '\r')) ++pos_;
    }
    void skipLine() {
        while (!atEnd() && peek() != '\n') ++pos_;
    }
    bool takeWord(std::string_view word) {
        if (text_.substr(pos_).starts_with(word)) {
            pos_ += word.size();
            return true;
        }
        return false;
    }
    std::string_view restOfLine() {
        const std::size_t start = pos_;
        skipLine();
        return text_.substr(start, pos_ - start);
    }
    std::size_t position() const { return pos_; }
    void rewind(std::size_t pos) { pos_ = pos; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Returns nullopt without moving the cursor when the first character cannot start a key; "1A=x"
// fails here and so fails the whole file.
std::optional<std::string> readKey(Cursor& in) {
    if (!isKeyStart(in.peek())) return std::nullopt;
    std::string key;
    while (!in.atEnd() && isKeyChar(in.peek())) key += in.take();
    return key;
}

char unescape(char c) {
    switch (c) {
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return c;
    }
}

// A quoted value may span lines. In double quotes a backslash escapes the next
// character; single quotes keep everything as written.
std::optional<std::string> readQuoted(Cursor& in) {
    const char quote = in.take();
    std::string value;
    while (!in.atEnd()) {
        char c = in.take();
        if (c == quote) return value;
        if (quote == '"' && c == '\\') {
            // A backslash as the last character leaves the value unterminated.
            if (in.atEnd()) return std::nullopt;
            const char next = in.take();
            if (next == 'n' || next == 'r' || next == 't' || next == '"' || next == '\\') {
                c = unescape(next);
            } else {
                value += '\\';
                c = next;
            }
        }
        value += c;
    }
    return std::nullopt;  // unterminated
}

// Unquoted values end at the line's end or at a " #" comment; surrounding
// blanks are not part of them.
std::string readUnquoted(Cursor& in) {
    std::string_view line = in.restOfLine();
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A "#" starts a comment only at the value's start or after a blank: "a#b" stays whole, "a
        // #b" gives "a".
        if (line[i] == '#' && (i == 0 || isBlank(line[i - 1]))) {
            line = line.substr(0, i);
            break;
        }
    }
    while (!line.empty() && (isBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

// After a closing quote only blanks or a comment may follow, so "\"a\" b" fails. The newline is
// left for the main loop to skip.
bool restIsCommentOrBlank(Cursor& in) {
    in.skipBlanks();
    if (in.atEnd() || in.peek() == '\n' || in.peek() == '\r') return true;
    if (in.peek() == '#') {
        in.skipLine();
        return true;
    }
    return false;
}

void skipExport(Cursor& in) {
    const std::size_t start = in.position();
    // "export" counts only when a blank follows, so "export=1" or "exporter=1" rewinds and is read
    // as an ordinary key.
    if (in.takeWord("export") && isBlank(in.peek())) {
        in.skipBlanks();
        return;
    }
    in.rewind(start);
}

}  // namespace

std::optional<DotEnvEntries> parseDotEnv(std::string_view text) {
    // setenv takes C strings, which would cut a value at a NUL byte.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    DotEnvEntries entries;
    Cursor in(text);
    while (true) {
        in.skipSpaceAndNewlines();
        if (in.atEnd()) break;
        if (in.peek() == '#') {
            in.skipLine();
            continue;
        }
        skipExport(in);
        auto key = readKey(in);
        if (!key) return std::nullopt;
        in.skipBlanks();
        if (in.atEnd() || in.take() != '=') return std::nullopt;
        in.skipBlanks();
        std::string value;
        // At the end of the text peek gives '\0', so "KEY=" yields an empty unquoted value.
        if (in.peek() == '"' || in.peek() == '\'') {
            auto quoted = readQuoted(in);
            if (!quoted || !restIsCommentOrBlank(in)) return std::nullopt;
            value = std::move(*quoted);
        } else {
            value = readUnquoted(in);
        }
        entries.emplace_back(std::move(*key), std::move(value));
    }
    return entries;
}

}  // namespace internal

// A file that cannot be opened or read (a directory named ".env", an I/O
// error) loads nothing.
bool loadDotEnv(const std::string& path) {
    const Result<std::string> text = internal::readWholeFile(path);
    // A read or parse failure returns before any setenv call, leaving the environment untouched.
    if (text.err) return false;
    const auto entries = internal::parseDotEnv(text.value);
    if (!entries) return false;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): start-up, before any thread reads it
    for (const auto& [key, value] : *entries) ::setenv(key.c_str(), value.c_str(), 1);
    return true;
}

}  // namespace torvexauth
