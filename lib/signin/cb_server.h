// The one-shot local callback server of the browser sign-in, and the handler
// that deals with the provider's redirect to it.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "signin/cb_request.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

// What the request's thread hands to the waiting flow.
struct CallbackResult {
    std::any Interface;  // the handler's value; a PKCEResponse for the sign-in
    ::torvexauth::Error Error;
};

// Answers one request on the callback path. It may write the answer into `w`;
// the server sends it after the result has been handed over.
using Callback = std::function<CallbackResult(CallbackAnswer& w, const CallbackRequest& r)>;

// Listens on `port` of the loopback interface (127.0.0.1, and ::1 where the
// host has IPv6) and routes `redirectURI`, for any method, to `callback`;
// every other path gets 404. Returns what `callback` produced for the first
// request on that path, once the answer to that request has been sent; other
// connections still open then are cut. The wait for that request has no time
// limit, but no other connection can hold it up: each gets a few seconds for
// its request head, which is bounded in size, and a few connections per
// address at a time, the newest taking the place of the oldest still idle.
//
// `onListening`, when given, runs on the caller's thread once connections
// are accepted and before the wait: the place to send the browser off.
//
// When the port cannot be listened on, returns at once with an error and an
// empty Interface; `onListening` does not run.
CallbackResult startCallbackServer(const std::string& port, const std::string& redirectURI,
                                   Callback callback,
                                   const std::function<void()>& onListening = {});

// The page box: named static pages read from one folder, from disk on every
// lookup (nothing is cached or packed into the program).
class PageBox {
  public:
    explicit PageBox(std::filesystem::path dir) : dir_(std::move(dir)) {}
    Result<std::string> lookup(std::string_view name) const;
    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

// The pages of the library, in the compiled-in pages folder.
const PageBox& templates();

// The content type of `content`, sniffed from its first 512 octets: HTML is
// "text/html; charset=utf-8", text (empty included) "text/plain;
// charset=utf-8", anything with binary octets "application/octet-stream".
std::string detectContentType(std::string_view content);

// Answers with `content` as static content: 200 (206 for a range request),
// the sniffed type, the length; HEAD gets the headers alone.
void serveContent(CallbackAnswer& w, std::string content);

// The handler of the provider's redirect for one sign-in: reads "code",
// "error" and "error_description" from the query, runs the code exchange with
// the provider of `runtime`'s settings and answers with the success or
// failure page from `pages`.
Callback callbackHandler(std::string codeVerifier, const Runtime& runtime, PageBox pages);

// The same with the pages of `runtime`'s settings.
Callback callbackHandler(std::string codeVerifier, const Runtime& runtime);

}  // namespace torvexauth::internal
