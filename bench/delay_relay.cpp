/*
 * Relays TCP connections on loopback and holds each chunk read from either side for a set delay
 * before writing it on. start binds the listener and runs acceptLoop on its own thread. Each
 * accepted client gets a detached thread running relay, which connects to the target port and runs
 * pump in both directions, one direction on a second thread. open_, guarded by mutex_, counts
 * those connection threads, and stop waits on idle_ until it reaches zero. Each connection reads
 * the delay once, when it is accepted.
 */
#include "delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace torvexauth::bench {

namespace {

using Clock = std::chrono::steady_clock;

// pump queues chunks in read order, and their due times never decrease, so only the front chunk
// needs checking.
struct Chunk {
    Clock::time_point due;
    std::string bytes;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Small writes must leave at once: Nagle's algorithm would add its own delay.
void sendAtOnce(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Loops until every byte is sent and retries when a signal interrupts. MSG_NOSIGNAL makes a closed
// peer return an error instead of raising SIGPIPE. Returns false on any error or on a zero-byte
// send.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Rounds up so poll never wakes before the chunk is due: 1.2 ms left gives 2, and a due time
// already past gives 0, so poll returns at once.
int millisecondsUntil(Clock::time_point due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Moves bytes from `from` to `to`, each chunk no sooner than `delay` after it
// was read and never before `notBefore`. Ends the write side when `from`
// ends, once everything read has been passed on.
void pump(int from, int to, std::chrono::milliseconds delay, Clock::time_point notBefore) {
    std::deque<Chunk> pending;
    std::vector<char> buffer(64 * 1024);
    bool ended = false;
    bool broken = false;
    while (!broken) {
        // Writes every chunk that has come due before reading more. A failed write marks the
        // connection broken, but the chunk is still popped.
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            if (!writeAll(to, pending.front().bytes)) broken = true;
            pending.pop_front();
        }
        if (broken || (ended && pending.empty())) break;
        // -1 lets poll wait for input alone when nothing is pending.
        const int timeout = pending.empty() ? -1 : millisecondsUntil(pending.front().due);
        // Once the source has ended there is nothing left to read, so it sleeps until the next
        // chunk is due. pending is never empty here, because that case left the loop above, so the
        // timeout is never -1.
        if (ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            continue;
        }
        pollfd watch{from, POLLIN, 0};
        const int ready = ::poll(&watch, 1, timeout);
        if (ready < 0 && errno != EINTR) break;
        // On a timeout or an interrupt it loops back to write whatever has come due.
        if (ready <= 0) continue;
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte read (the peer closed) and a read error both count as end of input.
        if (n <= 0) {
            ended = true;
            continue;
        }
        // Example: with a 25 ms delay and notBefore set to accept plus 50 ms, a client chunk read
        // 10 ms after the accept leaves at 50 ms and is written at 75 ms.
        const Clock::time_point leaves = std::max(Clock::now(), notBefore);
        pending.push_back(
            {leaves + delay, std::string(buffer.data(), static_cast<std::size_t>(n))});
    }
    ::shutdown(to, broken ? SHUT_RDWR : SHUT_WR);
    // Also tears down the source, so the opposite pump, which reads from `to` and writes to
    // `from`, sees end of input and failing writes, and stops instead of waiting.
    if (broken) ::shutdown(from, SHUT_RDWR);
}

}  // namespace

DelayRelay::DelayRelay(int listenPort, int targetPort)
    : listenPort_(listenPort), targetPort_(targetPort) {}

// Destroying a started relay stops it, so the destructor blocks until every connection thread has
// finished.
DelayRelay::~DelayRelay() {
    stop();
}

// Returns an empty string on success, else the error text. On a bind or listen failure the socket
// is closed and listener_ is reset, so stop and the destructor then do nothing. SO_REUSEADDR lets
// a port left in TIME_WAIT by an earlier run be bound again.
std::string DelayRelay::start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return std::strerror(errno);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(listenPort_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listener_);
        listener_ = -1;
        return "port " + std::to_string(listenPort_) + ": " + why;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
    return {};
}

// Does nothing unless start succeeded. Shutting the listener down makes the blocked accept4 fail,
// so acceptLoop returns. The descriptor is closed only after the join, so accept4 never runs on a
// closed or reused descriptor.
void DelayRelay::stop() {
    if (listener_ < 0) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return open_ == 0; });
}

void DelayRelay::acceptLoop() {
    while (!stopping_) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // EINTR and ECONNABORTED pass and are retried. Any other error ends the loop,
            // including the one that stop's shutdown causes.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++connections_;
        {
            std::lock_guard lock(mutex_);
            // open_ is counted before the thread starts, so stop cannot see zero while a thread is
            // about to run.
            ++open_;
        }
        // The delay is copied at accept time, so setOneWayDelay reaches only later connections.
        // The decrement and notify come after relay returns, when the thread no longer uses its
        // descriptors.
        std::thread([this, client, delay = std::chrono::milliseconds(delayMs_.load())] {
            relay(client, delay);
            std::lock_guard lock(mutex_);
            if (--open_ == 0) idle_.notify_all();
        }).detach();
    }
}

void DelayRelay::relay(int client, std::chrono::milliseconds delay) {
    const Clock::time_point accepted = Clock::now();
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(targetPort_);
    // If the target cannot be reached, the client is closed straight away and sees end of input.
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        return;
    }
    sendAtOnce(client);
    sendAtOnce(server);
    // The client's first bytes would have waited for the SYN and SYN-ACK.
    std::thread back([&] { pump(server, client, delay, accepted); });
    // Example: with a 25 ms delay, the client's first bytes reach the server no sooner than 75 ms
    // after the accept. The server-to-client direction is floored only at the accept, so it adds
    // just the one-way delay.
    pump(client, server, delay, accepted + 2 * delay);
    // back captures the locals by reference, so it must be joined before they go out of scope and
    // before the descriptors close.
    back.join();
    ::close(server);
    ::close(client);
}

}  // namespace torvexauth::bench
