// Any local process can send the callback server whatever it likes. The head
// reader must hold to its bounds, end in the same state however the octets
// are split into reads, and whatever it lets through must render an answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signin/callback_request.h"

namespace {

using namespace torvexauth::internal;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first octet picks the size of the reads; the rest is the stream.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    RequestHeadReader whole;
    whole.feed(stream);
    RequestHeadReader pieces;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        pieces.feed(stream.substr(at, chunk));
    }

    check(whole.state() == pieces.state());
    if (whole.state() == RequestHeadReader::State::Failed) {
        const int status = whole.failureStatus();
        check(status == 400 || status == 414 || status == 416 || status == 431);
        check(pieces.failureStatus() == status);
        return 0;
    }
    if (whole.state() == RequestHeadReader::State::Reading) {
        // Still reading: the stream cannot be longer than a head may be.
        check(stream.size() <= RequestHeadReader::kMaxHead);
        return 0;
    }
    const CallbackRequest& request = whole.request();
    check(request.method == pieces.request().method);
    check(request.target == pieces.request().target);
    check(request.range == pieces.request().range);

    CallbackAnswer answer;
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = "0123456789";
    const std::string octets = renderAnswer(request, answer);
    check(octets.starts_with("HTTP/1.1 "));
    check(octets.find("\r\n\r\n") != std::string::npos);
    (void)request.queryValue("code");
    return 0;
}
