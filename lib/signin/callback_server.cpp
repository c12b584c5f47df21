#include "signin/callback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "signin/callback_pages.h"
#include "signin/rendezvous.h"

namespace torvexauth::internal {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Any local user can connect to the callback port. These bounds keep every
// connection but the browser's from holding the sign-in up or growing memory.
//
// Connections served at once per address. A browser opens several (the page,
// a site icon, speculative ones); when all are taken, a new connection takes
// the place of the oldest one that has not yet sent a request, so whoever
// opens connections and stays silent cannot lock the browser out.
constexpr std::size_t kSlotsPerAddress = 8;
// Time from accept to the end of the request head.
constexpr auto kRequestDeadline = 5s;
// Time for a short answer of our own to go out, and for the client to close
// its side afterwards: closing while unread octets of a request body are
// still queued makes the kernel send a reset, which can cost the client the
// answer it has not read yet.
constexpr auto kAnswerGrace = 1s;
// The browser's answer may be long; it is cut only when it stops moving.
constexpr auto kWriteStall = 5s;
// Pending connections the kernel queues: a short queue drops the browser's
// connection attempt while others fill it, and it then retries only after
// a second or more.
constexpr int kBacklog = SOMAXCONN;
constexpr std::size_t kReadChunk = 8192;

std::optional<int> parsePort(const std::string& text) {
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// Whether this host has an IPv6 loopback address at all (containers and some
// hosts switch IPv6 off); only then must the callback be served on ::1 too.
bool hasIPv6Loopback() {
    const UniqueFD fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A listening socket on `host` (a loopback address), or the reason why not.
// Only SO_REUSEADDR (restart while old connections linger in TIME_WAIT), never
// SO_REUSEPORT, which would let a second listener share the port and take the
// redirect meant for this one.
Result<UniqueFD> listenOn(const char* host, int port) {
    const bool v6 = std::strchr(host, ':') != nullptr;
    UniqueFD fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {{}, Error::plain(std::generic_category().message(errno))};
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int rc;
    if (v6) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, host, &addr.sin6_addr);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &addr.sin_addr);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || ::listen(fd.get(), kBacklog) != 0) {
        return {{}, Error::plain(std::generic_category().message(errno))};
    }
    return {std::move(fd), {}};
}

// Writes all of `octets` to a non-blocking socket, waiting while it is full;
// false when the peer goes or takes nothing for kWriteStall.
bool sendAll(int fd, std::string_view octets) {
    while (!octets.empty()) {
        const ssize_t n = ::send(fd, octets.data(), octets.size(), MSG_NOSIGNAL);
        if (n > 0) {
            octets.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(kWriteStall / 1ms));
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    }
    return true;
}

// After an answer: signals its end, then reads and drops what the client
// still sends until it closes or `until`, so that closing does not reset it.
void closeGracefully(int fd, Clock::time_point until) {
    ::shutdown(fd, SHUT_WR);
    char scratch[kReadChunk];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

// A later request on the callback path (a reload, a second tab) gets this
// short page at once. It runs no exchange: the code has been used already,
// and the result is the first request's anyway.
constexpr std::string_view kAlreadyHandledPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Sign-in already handled</title></head>\n<body><main><h1>Sign-in already "
    "handled</h1><p>This sign-in has already completed or failed. Please return to "
    "your terminal.</p></main></body></html>\n";

// The flow waits for a hand-over with no time limit, so the first request on
// the path must hand something over even when the callback throws.
CallbackResult runCallback(const Callback& callback, CallbackAnswer& w, const CallbackRequest& r) {
    try {
        return callback(w, r);
    } catch (const std::exception& e) {
        return {{}, Error::plain(std::string("The sign-in callback failed: ") + e.what())};
    } catch (...) {
        return {{}, Error::plain("The sign-in callback failed")};
    }
}

// One accepted connection of the event loop.
struct Connection {
    enum class Phase { Reading, Answering, Closing };

    UniqueFD fd;
    std::size_t address = 0;  // index of the listening socket
    Clock::time_point accepted;
    Clock::time_point deadline;
    Phase phase = Phase::Reading;
    RequestHeadReader reader;
    std::string answer;
    std::size_t sent = 0;

    // Which connection gives way first when a new one needs the slot: one
    // without a request line, then one still sending its headers, then one
    // being answered; the oldest first within each.
    int evictionRank() const {
        if (phase != Phase::Reading) return 2;
        return reader.hasRequestLine() ? 1 : 0;
    }
};

// The server: listening sockets, the connections that are reading a request
// or getting a short answer, all on one thread; and the first request on the
// callback path, which moves to a thread of its own for the exchange and its
// answer, so that the loop answers later requests meanwhile.
class CallbackServer {
  public:
    CallbackServer(std::string path, Callback callback)
        : path_(std::move(path)), callback_(std::move(callback)) {}
    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;
    ~CallbackServer() { stop(); }

    // Listens on the loopback addresses; on failure nothing runs.
    std::optional<CallbackResult> listen(int port) {
        auto fail = [port](const char* host, const Error& why) {
            return CallbackResult{
                {},
                Error::plain("Unable to listen on port " + std::to_string(port) + " of " + host +
                             " for the sign-in callback: " + why.text())};
        };
        std::vector<const char*> hosts = {"127.0.0.1"};
        if (hasIPv6Loopback()) hosts.push_back("::1");
        for (const char* host : hosts) {
            Result<UniqueFD> listening = listenOn(host, port);
            if (listening.err) return fail(host, listening.err);
            listeners_.push_back(std::move(listening.value));
        }
        wake_ = UniqueFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_) return CallbackResult{{}, Error::system(errno, "eventfd")};
        loop_ = std::thread([this] { serve(); });
        return std::nullopt;
    }

    // Waits for the first request on the path, then for its answer to be
    // sent; then everything stops.
    CallbackResult wait() {
        CallbackResult result = handOver_.take();
        {
            std::unique_lock lock(mutex_);
            answered_.wait(lock, [this] { return browserAnswered_; });
        }
        stop();
        return result;
    }

  private:
    void stop() {
        stopping_ = true;
        if (wake_) {
            const uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
        if (loop_.joinable()) loop_.join();
        if (browser_.joinable()) browser_.join();
    }

    void serve() {
        std::vector<pollfd> polled;
        while (!stopping_) {
            polled.clear();
            polled.push_back({wake_.get(), POLLIN, 0});
            for (const UniqueFD& listener : listeners_)
                polled.push_back({listener.get(), POLLIN, 0});
            for (const Connection& c : connections_) {
                const short events = c.phase == Connection::Phase::Answering ? POLLOUT : POLLIN;
                polled.push_back({c.fd.get(), events, 0});
            }
            const int ready = ::poll(polled.data(), polled.size(), pollTimeoutMs());
            if (ready < 0 && errno != EINTR) return;
            if (stopping_) return;

            // Connections first, in the order they were polled; then new ones.
            auto it = connections_.begin();
            for (std::size_t i = 1 + listeners_.size(); i < polled.size(); ++i) {
                auto next = std::next(it);
                if (polled[i].revents != 0) step(it, polled[i].revents);
                it = next;
            }
            for (std::size_t i = 0; i < listeners_.size(); ++i) {
                if (polled[1 + i].revents & POLLIN) acceptAll(i);
            }
            dropExpired();
        }
    }

    int pollTimeoutMs() const {
        auto soonest = Clock::now() + 1s;
        for (const Connection& c : connections_) soonest = std::min(soonest, c.deadline);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
    }

    void dropExpired() {
        const auto now = Clock::now();
        connections_.remove_if([now](const Connection& c) { return c.deadline <= now; });
    }

    void acceptAll(std::size_t address) {
        while (!stopping_) {
            const int fd = ::accept4(listeners_[address].get(), nullptr, nullptr,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // drained (EAGAIN), or out of descriptors for now
            }
            makeRoom(address);
            Connection& c = connections_.emplace_back();
            c.fd = UniqueFD(fd);
            c.address = address;
            c.accepted = Clock::now();
            c.deadline = c.accepted + kRequestDeadline;
            // The request usually arrives with the connection: read it now,
            // before later connections can push this one out.
            step(std::prev(connections_.end()), POLLIN);
        }
    }

    // Frees a slot on `address` when all are taken.
    void makeRoom(std::size_t address) {
        std::size_t inUse = 0;
        auto victim = connections_.end();
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->address != address) continue;
            ++inUse;
            // Connections are in accept order: the first of a rank is the oldest.
            if (victim == connections_.end() || it->evictionRank() < victim->evictionRank()) {
                victim = it;
            }
        }
        if (inUse >= kSlotsPerAddress && victim != connections_.end()) connections_.erase(victim);
    }

    using Slot = std::list<Connection>::iterator;

    void step(Slot it, short revents) {
        Connection& c = *it;
        switch (c.phase) {
            case Connection::Phase::Reading:
                readRequest(it);
                break;
            case Connection::Phase::Answering:
                if (revents & (POLLERR | POLLHUP)) {
                    connections_.erase(it);
                } else {
                    writeAnswer(it);
                }
                break;
            case Connection::Phase::Closing:
                drain(it);
                break;
        }
    }

    void readRequest(Slot it) {
        Connection& c = *it;
        char buffer[kReadChunk];
        while (c.reader.state() == RequestHeadReader::State::Reading) {
            const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                c.reader.feed({buffer, static_cast<std::size_t>(n)});
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            connections_.erase(it);  // closed or failed before a whole request
            return;
        }
        if (c.reader.state() == RequestHeadReader::State::Failed) {
            answer(it, renderFailure(c.reader.failureStatus()));
            return;
        }
        route(it);
    }

    void route(Slot it) {
        const CallbackRequest& request = it->reader.request();
        std::string prefix = request.expectContinue ? std::string(kContinueLine) : std::string();
        if (request.path != path_) {
            CallbackAnswer notFound;
            notFound.status = 404;
            answer(it, prefix + renderAnswer(request, std::move(notFound)));
            return;
        }
        if (claimed_) {
            CallbackAnswer page;
            serveContent(page, std::string(kAlreadyHandledPage));
            answer(it, prefix + renderAnswer(request, std::move(page)));
            return;
        }
        claimed_ = true;
        // The browser's connection leaves the loop: its answer waits for the
        // exchange, and then for the hand-over.
        browser_ = std::thread([this, fd = std::move(it->fd), request, prefix]() mutable {
            serveBrowser(std::move(fd), request, prefix);
        });
        connections_.erase(it);
    }

    void serveBrowser(UniqueFD fd, const CallbackRequest& request, const std::string& prefix) {
        if (!prefix.empty()) (void)sendAll(fd.get(), prefix);
        CallbackAnswer w;
        CallbackResult result = runCallback(callback_, w, request);
        // A failure that ends the program gets no answer: the connection is
        // closed, and the flow ends the process on its own thread.
        const bool unanswered = result.Error.endsProcess();
        handOver_.put(std::move(result));
        if (!unanswered && sendAll(fd.get(), renderAnswer(request, std::move(w)))) {
            closeGracefully(fd.get(), Clock::now() + kAnswerGrace);
        }
        fd.reset();
        std::lock_guard lock(mutex_);
        browserAnswered_ = true;
        answered_.notify_all();
    }

    void answer(Slot it, std::string octets) {
        it->phase = Connection::Phase::Answering;
        it->answer = std::move(octets);
        it->deadline = Clock::now() + kAnswerGrace;
        writeAnswer(it);
    }

    void writeAnswer(Slot it) {
        Connection& c = *it;
        while (c.sent < c.answer.size()) {
            const ssize_t n = ::send(c.fd.get(), c.answer.data() + c.sent, c.answer.size() - c.sent,
                                     MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            connections_.erase(it);
            return;
        }
        c.answer.clear();
        c.answer.shrink_to_fit();
        ::shutdown(c.fd.get(), SHUT_WR);
        c.phase = Connection::Phase::Closing;
    }

    // Reads and drops what a client sends after its answer, until it closes.
    void drain(Slot it) {
        char scratch[kReadChunk];
        while (true) {
            const ssize_t n = ::recv(it->fd.get(), scratch, sizeof scratch, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            connections_.erase(it);
            return;
        }
    }

    const std::string path_;
    const Callback callback_;
    std::vector<UniqueFD> listeners_;
    UniqueFD wake_;
    std::list<Connection> connections_;  // in accept order
    bool claimed_ = false;               // only the loop's thread reads and sets it
    std::atomic<bool> stopping_{false};
    std::thread loop_;
    std::thread browser_;
    Rendezvous<CallbackResult> handOver_;
    std::mutex mutex_;
    std::condition_variable answered_;
    bool browserAnswered_ = false;
};

}  // namespace

CallbackResult startCallbackServer(const std::string& port, const std::string& redirectURI,
                                   Callback callback, const std::function<void()>& onListening) {
    const std::optional<int> portNumber = parsePort(port);
    if (!portNumber) return {{}, Error::plain("Invalid callback port \"" + port + "\"")};

    CallbackServer server(redirectURI, std::move(callback));
    if (auto failure = server.listen(*portNumber)) return *failure;
    if (onListening) onListening();
    return server.wait();
}

}  // namespace torvexauth::internal
