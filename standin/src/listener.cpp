#include "listener.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "connections.h"
#include "handshake_counter.h"
#include "router.h"

namespace torvexauth::standin {

namespace {

using State = Provider::State;

std::unique_ptr<httplib::Server> makeServer(State& state) {
    if (!state.settings.https) return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(state.material->serverCert.get(),
                                                       state.material->serverKey.get());
    if (!server->is_valid()) return nullptr;
    countHandshakes(server->ssl_context(), state.handshakes);
    return server;
}

void configure(State& state, httplib::Server& server) {
    server.new_task_queue = [&state] { return new ConnectionThreads(state.accepted); };
    server.set_keep_alive_max_count(100);
    // Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, which would
    // let a second stand-in share a fixed port with a forgotten first one.
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Accepted connections inherit this: without it, a small answer
        // written in pieces waits for the client's delayed acknowledgement
        // (about 40 ms), which would swamp every timing taken against us.
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    auto handler = [&state](const httplib::Request& req, httplib::Response& res) {
        serve(state, req, res);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
}

}  // namespace

Result listen(State& state) {
    state.server = makeServer(state);
    if (!state.server) return {"cannot set up TLS with the server certificate"};
    configure(state, *state.server);
    const std::string host = "127.0.0.1";
    if (state.settings.port == 0) {
        state.port = state.server->bind_to_any_port(host);
    } else if (state.server->bind_to_port(host, state.settings.port)) {
        state.port = state.settings.port;
    }
    if (state.port <= 0) {
        state.server.reset();
        return {"cannot listen on 127.0.0.1:" + std::to_string(state.settings.port)};
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    state.listener = std::thread([&state, ended] {
        state.server->listen_after_bind();
        ended->store(true);
    });
    // stop() only works on a running server, so wait until it runs.
    while (!state.server->is_running() && !ended->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended->load()) {
        state.listener.join();
        state.server.reset();
        return {"the server ended at once"};
    }
    return {};
}

}  // namespace torvexauth::standin
