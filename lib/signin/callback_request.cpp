/*
 * Reads the head of an HTTP request that reaches the callback server in pieces, takes from it what
 * the server needs, and writes answers back as raw HTTP/1.1 text. RequestHeadReader is fed octets
 * until it reports Complete or Failed. It buffers the head within fixed bounds, checks each line
 * as its line end arrives, and at the blank line parses the request line and the Range and Expect
 * headers into its CallbackRequest. A failed head leaves a status for renderFailure; a complete
 * one gets renderAnswer, which cuts a 200 answer down to the requested byte ranges.
 */
#include "signin/callback_request.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "core/ascii.h"

namespace torvexauth::internal {

namespace {

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

// The six characters that a regular expression's "\s" stands for.
bool isRangeSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at `delimiter`; each piece is trimmed of spaces and tabs, and empty
// pieces are dropped (so runs of spaces in a request line count as one).
std::vector<std::string_view> splitTrimmed(std::string_view text, char delimiter) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The `<=` lets the piece after the last delimiter be taken too; for example "GET  /x
    // HTTP/1.1" split at ' ' gives "GET", "/x" and "HTTP/1.1", because the empty piece between the
    // two spaces is dropped.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(delimiter, start), text.size());
        std::string_view piece = text.substr(start, end - start);
        while (!piece.empty() && isSpaceOrTab(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && isSpaceOrTab(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) pieces.push_back(piece);
        start = end + 1;
    }
    return pieces;
}

std::optional<int> hexValue(std::string_view text, std::size_t at, std::size_t count) {
    // Reads `count` hex digits starting at `at`, in either case; it gives nothing when they run
    // past the end or any of them is not hex, so "%2F" read at 1 for 2 gives 2*16+15 = 47.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

// UTF-8 for a code point below 0x10000; surrogates give nothing.
std::string utf8(int code) {
    std::string out;
    // Example: 0xE9 is below 0x800, so it becomes 0xC0|(0xE9>>6) = 0xC3 followed by
    // 0x80|(0xE9&0x3F) = 0xA9; code points 0xD800 to 0xDFFF fall through every branch and give an
    // empty string.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0xD800 || code >= 0xE000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

std::optional<long long> rangeNumber(std::string_view digits) {
    // An omitted number is returned as -1, which is how rangeSpan tells "-500" (the last 500
    // octets) from "0-500".
    if (digits.empty()) return -1;
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits are checked before this call, so only a number too large for long long makes
    // from_chars fail here.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// One "first-last" of a Range header, either number omitted.
std::optional<std::pair<long long, long long>> parseOneRange(std::string_view spec) {
    // Only the first dash splits, so "1-2-3" leaves "2-3" as the last number and is rejected by
    // the digit check; a bare "-" gives (-1, -1).
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = spec.substr(0, dash);
    const std::string_view last = spec.substr(dash + 1);
    auto digitsOnly = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digitsOnly(first) || !digitsOnly(last)) return std::nullopt;
    const auto from = rangeNumber(first);
    const auto to = rangeNumber(last);
    if (!from || !to) return std::nullopt;  // too large to hold
    if (*from != -1 && *to != -1 && *from > *to) return std::nullopt;
    return std::pair{*from, *to};
}

// Where a range lies in content of `size` octets: offset and length.
std::pair<std::size_t, std::size_t> rangeSpan(std::pair<long long, long long> range,
                                              std::size_t size) {
    auto [first, last] = range;
    const auto total = static_cast<long long>(size);
    // Worked cases for a size of 1000: "-500" gives first 500 and last 999, so offset 500 and
    // length 500; "-5000" clamps first to 0; "200-" sets last to 999, so offset 200 and length
    // 800.
    if (first == -1 && last == -1) return {0, size};
    if (first == -1) {
        first = std::max(0LL, total - last);
        last = total - 1;
    }
    if (last == -1) last = total - 1;
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(last - first) + 1};
}

std::string contentRange(std::size_t offset, std::size_t length, std::size_t size) {
    // Offset 500, length 500 and size 1000 give "bytes 500-999/1000".
    return "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" +
           std::to_string(size);
}

std::string reasonPhrase(int status) {
    // Any status not listed here, including statuses that are not errors, gets the phrase
    // "Internal Server Error".
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Internal Server Error";
    }
}

// A boundary for a multipart answer that no part's content can contain by
// chance.
std::string multipartBoundary() {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::array<unsigned char, 16> octets{};
    // When RAND_bytes fails, the octets fall back to zero, so the boundary is still well-formed
    // but not random; each octet picks one of the 62 characters by its remainder.
    if (RAND_bytes(octets.data(), static_cast<int>(octets.size())) != 1) octets.fill(0);
    std::string boundary = "--torvexauth-byteranges-";
    for (unsigned char c : octets) boundary += kAlphabet[c % 62];
    return boundary;
}

// Applies the ranges of a 200 answer: one range gives that part, several a
// multipart/byteranges body; a range starting past the end gives 416.
void applyRanges(const ByteRanges& ranges, CallbackAnswer& answer, std::string& rangeHeader) {
    // In the single-range case Content-Range is set even when the answer becomes 416. In the
    // multipart case it stays empty, and any one part starting past the end turns the whole answer
    // into an empty 416.
    const std::size_t size = answer.body.size();
    if (ranges.size() == 1) {
        const auto [offset, length] = rangeSpan(ranges.front(), size);
        rangeHeader = contentRange(offset, length, size);
        if (offset < size) {
            answer.body = answer.body.substr(offset, length);
        } else {
            answer.body.clear();
            answer.status = 416;
        }
        return;
    }
    const std::string boundary = multipartBoundary();
    // The part type is saved before contentType is replaced by the multipart type, so every part
    // still carries the page's own type.
    const std::string partType = answer.contentType.value_or("");
    answer.contentType = "multipart/byteranges; boundary=" + boundary;
    std::string body;
    for (const auto& range : ranges) {
        const auto [offset, length] = rangeSpan(range, size);
        if (offset >= size) {
            answer.body.clear();
            answer.status = 416;
            return;
        }
        // The boundary already begins with two dashes, so each delimiter line begins with four;
        // the closing delimiter adds "--" after the boundary as well.
        body += "--" + boundary + "\r\n";
        if (!partType.empty()) body += "Content-Type: " + partType + "\r\n";
        body += "Content-Range: " + contentRange(offset, length, size) + "\r\n\r\n";
        body += answer.body.substr(offset, length);
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    answer.body = std::move(body);
}

}  // namespace

std::string decodeURL(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size()) {
            // "%u" and four hex digits become that code point in UTF-8, using six characters; "%"
            // and two hex digits become that octet, using three. In any other case the "%" is kept
            // as it is and the characters after it are read normally, so with plusIsSpace
            // "%41%u00e9+%zz" gives "Aé %zz".
            if (text[i + 1] == 'u') {
                if (const auto code = hexValue(text, i + 2, 4)) {
                    out += utf8(*code);
                    i += 5;
                    continue;
                }
            } else if (const auto octet = hexValue(text, i + 1, 2)) {
                out += static_cast<char>(*octet);
                i += 2;
                continue;
            }
            out += c;
        } else if (plusIsSpace && c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::multimap<std::string, std::string> queryOf(std::string_view target) {
    std::multimap<std::string, std::string> params;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return params;
    // The query runs from the first '?' to the first '#'. With no '#', npos minus the mark is a
    // huge count, which substr cuts at the end.
    const std::string_view query = target.substr(mark + 1, target.find('#') - mark - 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        // Empty pairs from "&&" are skipped, and a key without '=' gets an empty value; both sides
        // are decoded with '+' as a space, so "?code=a%2Bb&state=x+y" gives code "a+b" and state
        // "x y".
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            const std::string_view key = pair.substr(0, equals);
            const std::string_view value =
                equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
            params.emplace(decodeURL(key, true), decodeURL(value, true));
        }
        start = end + 1;
    }
    return params;
}

std::string CallbackRequest::queryValue(const std::string& key) const {
    // The target is parsed again on every call, and a missing key and an empty value both come
    // back as an empty string.
    const auto params = queryOf(target);
    const auto it = params.find(key);  // a multimap keeps equal keys in order
    return it == params.end() ? std::string() : it->second;
}

std::optional<ByteRanges> parseByteRanges(std::string_view value) {
    constexpr std::string_view kUnit = "bytes=";
    // The unit is matched exactly and is case-sensitive. "bytes=0-99, 200-" gives (0, 99) and
    // (200, -1), while "bytes=" alone is one empty spec with no dash and fails.
    if (!value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    ByteRanges ranges;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(value.find(',', start), value.size());
        std::string_view spec = value.substr(start, end - start);
        // Only whitespace before the specs after the first is stripped; a single bad spec makes
        // the whole header fail.
        if (start > 0) {
            while (!spec.empty() && isRangeSpace(spec.front())) spec.remove_prefix(1);
        }
        const auto range = parseOneRange(spec);
        if (!range) return std::nullopt;
        ranges.push_back(*range);
        if (end == value.size()) break;
        start = end + 1;
    }
    return ranges;
}

RequestHeadReader::State RequestHeadReader::fail(int status) {
    // The buffer is freed at once, and because feed loops only while Reading, every later feed
    // returns Failed without reading.
    failureStatus_ = status;
    state_ = State::Failed;
    head_.clear();
    head_.shrink_to_fit();
    return state_;
}

RequestHeadReader::State RequestHeadReader::feed(std::string_view octets) {
    while (state_ == State::Reading && !octets.empty()) {
        // Take no more than the head may still hold, so that a flood of
        // octets never grows the buffer past the bound.
        const std::size_t room = kMaxHead + 1 - head_.size();
        const std::string_view taken = octets.substr(0, room);
        octets.remove_prefix(taken.size());
        // Scanning starts at the old end, because every newline before it has already completed
        // its line.
        std::size_t scanFrom = head_.size();
        head_.append(taken);
        std::size_t newline;
        while (state_ == State::Reading &&
               (newline = head_.find('\n', scanFrom)) != std::string::npos) {
            completeLine(lineStart_, newline + 1);
            lineStart_ = scanFrom = newline + 1;
        }
        if (state_ != State::Reading) break;
        // The unfinished line is checked against the request-line bound (414) until the first line
        // end, and against the header-line bound (400) after it.
        const std::size_t pending = head_.size() - lineStart_;
        if (lineEnds_ == 0 && pending > kMaxRequestLine) return fail(414);
        if (lineEnds_ > 0 && pending > kMaxHeaderLine) return fail(400);
        if (head_.size() > kMaxHead) return fail(431);
    }
    return state_;
}

RequestHeadReader::State RequestHeadReader::completeLine(std::size_t start, std::size_t end) {
    const std::string_view line = std::string_view(head_).substr(start, end - start);
    // The line still holds its '\n', so the CR check looks one octet before it.
    const bool crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
    ++lineEnds_;
    if (lineEnds_ == 1) {
        if (line.size() > kMaxRequestLine) return fail(414);
        // The request line must end in CRLF; it stays in the buffer for finishHead to read.
        if (!crlf) return fail(400);
        return state_;
    }
    if (line.size() > kMaxHeaderLine) return fail(400);
    // A CRLF line of size 2 is the blank line that ends the head; header spans are stored without
    // their CRLF, and octets that follow the blank line are not kept.
    if (!crlf) return state_;  // a line ended by a bare LF is skipped
    if (line.size() == 2) return finishHead();
    headerLines_.emplace_back(start, end - 2);
    return state_;
}

RequestHeadReader::State RequestHeadReader::finishHead() {
    static constexpr std::string_view kMethods[] = {
        "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    const std::string_view head = head_;
    const std::size_t lineEnd = head.find('\n');
    // lineEnd - 1 drops the '\r' that completeLine required, and the request line must have
    // exactly three words with a listed method and an HTTP/1.0 or HTTP/1.1 version.
    const auto words = splitTrimmed(head.substr(0, lineEnd - 1), ' ');
    if (words.size() != 3) return fail(400);
    if (std::find(std::begin(kMethods), std::end(kMethods), words[0]) == std::end(kMethods)) {
        return fail(400);
    }
    if (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0") return fail(400);
    request_.method = words[0];
    request_.target = words[1];
    const std::string_view target = words[1];
    // The fragment is cut first and the target is then split at '?'; more than two non-empty
    // pieces is a 400, and the first piece, percent-decoded without '+' as a space, becomes the
    // path.
    const auto parts = splitTrimmed(target.substr(0, target.find('#')), '?');
    if (parts.size() > 2) return fail(400);
    if (!parts.empty()) request_.path = decodeURL(parts.front(), false);

    bool rangeSeen = false, expectSeen = false;
    for (const auto& [start, end] : headerLines_) {
        std::string_view line = head.substr(start, end - start);
        while (!line.empty() && isSpaceOrTab(line.back())) line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The name is not trimmed, so "Range :" matches nothing; lines without a colon and headers
        // with empty values are ignored, and only the first Range and the first Expect count.
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && isSpaceOrTab(value.front())) value.remove_prefix(1);
        if (value.empty()) continue;
        if (!rangeSeen && equalsIgnoringCase(name, "Range")) {
            request_.range = decodeURL(value, false);
            rangeSeen = true;
        } else if (!expectSeen && equalsIgnoringCase(name, "Expect")) {
            request_.expectContinue = decodeURL(value, false) == "100-continue";
            expectSeen = true;
        }
    }
    // A Range header that does not parse fails the whole head with 416, before any answer is made.
    if (rangeSeen && !parseByteRanges(request_.range)) return fail(416);

    state_ = State::Complete;
    head_.clear();
    head_.shrink_to_fit();
    headerLines_.clear();
    return state_;
}

std::string renderAnswer(const CallbackRequest& request, CallbackAnswer answer) {
    std::string rangeHeader;
    // Only 200 answers are cut. The status becomes 206 before the ranges are looked at, and the
    // body is cut only when they parse and the body is not empty.
    if (!request.range.empty() && answer.status == 200) {
        answer.status = 206;
        const auto ranges = parseByteRanges(request.range);
        if (ranges && !answer.body.empty()) applyRanges(*ranges, answer, rangeHeader);
    }
    // A HEAD answer keeps the body's Content-Length but not the body itself, and only HEAD answers
    // carry Accept-Ranges.
    const bool head = request.method == "HEAD";
    std::string out =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
    // Header names in alphabetical order, as clients have always seen them.
    if (head) out += "Accept-Ranges: bytes\r\n";
    out += "Connection: close\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    if (!rangeHeader.empty()) out += "Content-Range: " + rangeHeader + "\r\n";
    if (answer.contentType) out += "Content-Type: " + *answer.contentType + "\r\n";
    out += "\r\n";
    if (!head) out += answer.body;
    return out;
}

std::string renderFailure(int status) {
    // Failures carry no body; 431, for example, goes out as "HTTP/1.1 431 Request Header Fields
    // Too Large".
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
           "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace torvexauth::internal
