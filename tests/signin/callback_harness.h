// Runs the callback server on its own thread for a test and talks to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <httplib.h>

#include "signin/callback_pages.h"
#include "signin/callback_server.h"
#include "sockets.h"
#include "test_namespace.h"

namespace torvexauth::test {

inline constexpr int kCallbackPort = 9092;

// startCallbackServer on port 9092 and path "/oauth/callback", run on a thread
// of its own; the constructor returns once the server listens (or failed).
class CallbackServerRun {
  public:
    explicit CallbackServerRun(Callback callback) {
        std::promise<void> listening;
        auto listened = listening.get_future();
        result_ = std::async(std::launch::async, [callback = std::move(callback),
                                                  listening = std::move(listening)]() mutable {
            bool signalled = false;
            CallbackResult r = startCallbackServer("9092", "/oauth/callback", callback, [&] {
                signalled = true;
                listening.set_value();
            });
            if (!signalled) listening.set_value();
            return r;
        });
        listened.wait();
    }

    // Whether startCallbackServer has returned within `wait`.
    bool returned(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        return result_.wait_for(wait) == std::future_status::ready;
    }
    CallbackResult result() { return result_.get(); }

  private:
    std::future<CallbackResult> result_;
};

inline httplib::Client loopbackClient(const char* host = "127.0.0.1") {
    httplib::Client client(host, kCallbackPort);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(30));
    client.set_url_encode(false);  // send paths and queries exactly as written
    return client;
}

// Waits until something accepts connections on the callback port.
inline bool waitForCallbackServer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        httplib::Client probe("127.0.0.1", kCallbackPort);
        if (probe.Get("/favicon.ico")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A callback that answers `body` and hands over the request's method.
inline Callback answering(std::string body) {
    return [body](CallbackAnswer& w, const CallbackRequest& r) {
        serveContent(w, body);
        return CallbackResult{r.method, {}};
    };
}

}  // namespace torvexauth::test
