// The HTTP/1.1 of the callback server: reading a request head within fixed
// bounds, and writing the one answer that every connection gets. Only what
// the route needs is kept: the request line, and the Range and Expect
// headers; everything else is read and dropped.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvexauth::internal {

// What the callback route sees of a request.
struct CallbackRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // the target's path, percent-decoded
    std::string range;   // the first Range header, empty when none
    bool expectContinue = false;

    // The first value given for `key` in the target's query (a body is never
    // read), decoded as a form value ("+" is a space); empty when absent.
    std::string queryValue(const std::string& key) const;
};

// The parameters of the target's query, in order, keys and values decoded.
std::multimap<std::string, std::string> queryOf(std::string_view target);

// What a handler answers: a status and, when content is set, a body with its
// type. The server adds the framing (length, ranges, HEAD).
struct CallbackAnswer {
    int status = 200;
    std::string body;
    std::optional<std::string> contentType;
};

// Byte ranges of a Range header: first and last offset, -1 where omitted.
using ByteRanges = std::vector<std::pair<long long, long long>>;

// The ranges of a Range header value ("bytes=0-99,-5"); nullopt when it is
// malformed, which is answered 416 before any routing.
std::optional<ByteRanges> parseByteRanges(std::string_view value);

// Percent-decoding as the route has always done it: "%XX" and "%uXXXX" (as
// UTF-8); anything else is kept as is; "+" becomes a space in form values.
std::string decodeURL(std::string_view text, bool plusIsSpace);

// Reads a request head from a connection's octets as they arrive, without
// ever holding more than the bounds allow.
class RequestHeadReader {
  public:
    // The request line may be this long (line end included): 414 beyond.
    static constexpr std::size_t kMaxRequestLine = 8192;
    // Each header line may be this long: 400 beyond.
    static constexpr std::size_t kMaxHeaderLine = 8192;
    // The whole head (line and headers): 431 beyond. Roomy enough for the
    // cookies that other local development servers leave on "localhost".
    static constexpr std::size_t kMaxHead = std::size_t{32} * 1024;

    enum class State { Reading, Complete, Failed };

    // Adds octets; returns the state after them. Octets past the head's end
    // (a body) are ignored.
    State feed(std::string_view octets);

    State state() const { return state_; }
    bool hasRequestLine() const { return lineEnds_ > 0; }
    // When Failed: the status to answer with (400, 414, 416 or 431).
    int failureStatus() const { return failureStatus_; }
    // When Complete: the request.
    const CallbackRequest& request() const { return request_; }

  private:
    State fail(int status);
    State completeLine(std::size_t start, std::size_t end);
    State finishHead();

    std::string head_;
    std::size_t lineStart_ = 0;
    std::size_t lineEnds_ = 0;  // lines complete so far
    std::vector<std::pair<std::size_t, std::size_t>> headerLines_;
    State state_ = State::Reading;
    int failureStatus_ = 0;
    CallbackRequest request_;
};

// The octets of the answer to `request`: "Connection: close", the length,
// and for a 200 with a Range header the part asked for (206, or 416 when it
// lies beyond the content); a HEAD gets the headers alone.
std::string renderAnswer(const CallbackRequest& request, CallbackAnswer answer);

// The answer to a request that never reached routing: the status alone.
std::string renderFailure(int status);

// Sent before the answer when the client asked for it.
inline constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace torvexauth::internal
