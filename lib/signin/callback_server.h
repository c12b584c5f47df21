// The one-shot local callback server of the browser sign-in: it waits for
// the provider's redirect to the loopback interface and hands what the
// redirect handler made of it to the waiting flow.
#pragma once

#include <any>
#include <functional>
#include <string>

#include "signin/callback_request.h"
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

}  // namespace torvexauth::internal
