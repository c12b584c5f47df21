// What the provider's request handlers share: the settings, the knobs, the
// keys, the grants, the canned answers and the request log, guarded by one
// mutex; and the server that runs them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "grants.h"
#include "keys.h"
#include "standin/provider.h"

namespace torvexauth::standin {

// A browser sign-in waiting for a person to press Approve or Deny.
struct PendingAuthorization {
    CodeRequest request;
    std::string state;  // the client's "state" parameter, echoed back
};

struct Provider::State {
    Settings settings;

    mutable std::mutex mutex;  // guards everything up to `log`
    std::condition_variable wake;
    bool stopping = false;
    Knobs knobs;
    std::optional<KeySet> keys;
    Grants grants;
    std::map<std::string, PendingAuthorization> pending;
    std::map<std::string, std::deque<CannedAnswer>> script;
    std::vector<LoggedRequest> log;

    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> handshakes{0};

    // Set by start() before serving begins, read-only while serving.
    std::shared_ptr<const TLSMaterial> material;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = 0;
    std::string baseURL;
    std::string issuer;
    std::string caFile;
    std::string tempDir;
    bool running = false;
};

// Waits, unless the provider stops first; false when it stopped.
bool pause(Provider::State& state, std::chrono::milliseconds delay);

}  // namespace torvexauth::standin
