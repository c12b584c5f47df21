/*
 * answerCanned lets a prepared answer stand in for the provider's normal handling of a request.
 * After an optional pause it does one of five things: writes a fixed response, redirects to the
 * same target, shuts the connection down, streams a body of zero bytes, or returns false so normal
 * handling goes on. The CannedAnswer factories build these answers by setting a kind plus a few
 * fields, and several build on one another (silent on closeConnection, gzipBomb on endlessBody,
 * cutAfter on stallAfter). Streaming checks pause() on the shared provider state between pieces.
 * The chunk lambda holds that state by reference, so the state must outlive every streamed
 * response.
 */
#include "canned_answers.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "connections.h"
#include "http_messages.h"
#include "zero_stream.h"

namespace torvexauth::standin {

namespace {

using State = Provider::State;

// The server library hands out the target decoded; a Location must not
// hold bare spaces.
std::string spacesEscaped(const std::string& target) {
    std::string out;
    // Each space becomes "%20", so "/a b" becomes "/a%20b"; every other character, including an
    // existing '%', is copied unchanged.
    for (char c : target) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

// A body of zero bytes written piece by piece (chunked), until it is
// complete, the client leaves or the provider stops.
void stream(State& state, const CannedAnswer& canned, httplib::Response& res) {
    // Each call of the provider lambda produces at most 64 KiB of decoded bytes.
    constexpr std::uint64_t kPiece = std::uint64_t{64} * 1024;
    res.status = canned.status;
    for (const auto& [name, value] : canned.headers) res.set_header(name, value);
    if (canned.gzip) res.set_header("Content-Encoding", "gzip");
    // The stream is shared, so any copies of the lambda work on one position; decoded() counts the
    // bytes produced so far, and streamBytes and gzip set the size and encoding.
    auto body = std::make_shared<ZeroStream>(canned.streamBytes, canned.gzip);
    // A type the server library never compresses by itself.
    res.set_chunked_content_provider(
        "application/octet-stream", [&state, canned, body](size_t, httplib::DataSink& sink) {
            std::uint64_t budget = kPiece;
            // A stop point shrinks the budget to what is left. With stopAfter 100000 and 65536
            // already decoded, the budget is 34464. Once decoded() reaches stopAfter, the budget
            // is 0.
            if (canned.stopAfter) budget = std::min(budget, *canned.stopAfter - body->decoded());
            if (budget == 0) {
                // Returning false ends the response without sink.done(), so the body never
                // completes. A stall first holds the connection for up to 24 hours, unless pause
                // returns early; a cut returns at once.
                if (!canned.closeAtStop) (void)pause(state, std::chrono::hours(24));
                return false;
            }
            // The pause comes between pieces, never before the first, and a false from pause ends
            // the stream.
            if (body->decoded() > 0 && canned.piecePause.count() > 0 &&
                !pause(state, canned.piecePause)) {
                return false;
            }
            const std::string piece = body->next(budget);
            // An empty piece means the stream has produced all its bytes; sink.done() then ends
            // the chunked body properly.
            if (piece.empty()) {
                sink.done();
                return true;
            }
            // Ends as soon as the client leaves or the provider stops.
            return sink.write(piece.data(), piece.size()) &&
                   pause(state, std::chrono::milliseconds{0});
        });
}

}  // namespace

// The delay comes first, for every kind. If pause returns false during it, the function returns
// true with res untouched, so normal handling is skipped too. delayed() uses this with
// Kind::Normal to only slow the normal answer, and silent() uses it to hold the connection before
// it is closed.
bool answerCanned(State& state, const CannedAnswer& canned, const httplib::Request& req,
                  httplib::Response& res) {
    if (canned.delay.count() > 0 && !pause(state, canned.delay)) return true;
    switch (canned.kind) {
        case CannedAnswer::Kind::Respond:
            res.status = canned.status;
            for (const auto& [name, value] : canned.headers) res.set_header(name, value);
            res.set_content(canned.body, canned.contentType);
            return true;
        case CannedAnswer::Kind::RedirectLoop:
            // The redirect points at the same target on this server. For "/oauth/token?x=1" the
            // Location is baseURL + "/oauth/token?x=1", so a client that follows redirects never
            // gets anywhere else.
            redirect(res, state.baseURL + spacesEscaped(req.target));
            return true;
        case CannedAnswer::Kind::Close:
            // The connection is found by our port and the client's port; res stays empty.
            closeConnection(state.port, req.remote_port);
            return true;
        case CannedAnswer::Kind::Normal:
            return false;
        case CannedAnswer::Kind::Stream:
            stream(state, canned, res);
            return true;
    }
    // Reached only for a kind value outside the named cases.
    return false;
}

CannedAnswer CannedAnswer::respond(int status, std::string body, std::string contentType) {
    CannedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.contentType = std::move(contentType);
    return answer;
}

CannedAnswer CannedAnswer::jsonError(int status, const std::string& error,
                                     const std::string& description) {
    // The body is {"error":…,"error_description":…}; the replace handler swaps invalid UTF-8 in
    // the strings instead of letting dump throw.
    return respond(status,
                   nlohmann::json{{"error", error}, {"error_description", description}}.dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

CannedAnswer CannedAnswer::redirectLoop() {
    CannedAnswer answer;
    answer.kind = Kind::RedirectLoop;
    return answer;
}

CannedAnswer CannedAnswer::closeConnection() {
    CannedAnswer answer;
    answer.kind = Kind::Close;
    return answer;
}

CannedAnswer CannedAnswer::delayed(std::chrono::milliseconds delay) {
    CannedAnswer answer;
    answer.kind = Kind::Normal;
    answer.delay = delay;
    return answer;
}

CannedAnswer CannedAnswer::silent() {
    CannedAnswer answer = closeConnection();
    answer.delay = std::chrono::hours(24);
    return answer;
}

CannedAnswer CannedAnswer::redirect(int status, const std::string& location) {
    // withHeader is callable here only because respond returns a temporary.
    return respond(status, "Redirecting to " + location, "text/plain")
        .withHeader("Location", location);
}

CannedAnswer CannedAnswer::endlessBody(int status, bool gzip) {
    CannedAnswer answer;
    answer.kind = Kind::Stream;
    answer.status = status;
    answer.gzip = gzip;
    return answer;
}

CannedAnswer CannedAnswer::gzipBomb(int status, std::uint64_t decodedBytes) {
    CannedAnswer answer = endlessBody(status, true);
    answer.streamBytes = decodedBytes;
    return answer;
}

CannedAnswer CannedAnswer::stallAfter(int status, std::uint64_t bytes) {
    CannedAnswer answer = endlessBody(status);
    answer.stopAfter = bytes;
    return answer;
}

CannedAnswer CannedAnswer::cutAfter(int status, std::uint64_t bytes) {
    CannedAnswer answer = stallAfter(status, bytes);
    answer.closeAtStop = true;
    return answer;
}

// Only callable on temporaries. Headers are appended, so a repeated name is sent twice, and the
// answer is moved out.
CannedAnswer CannedAnswer::withHeader(const std::string& name, const std::string& value) && {
    headers.emplace_back(name, value);
    return std::move(*this);
}

}  // namespace torvexauth::standin
