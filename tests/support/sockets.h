// Plain sockets for tests: whether something listens on a port, a port that
// is free, a connection opened without waiting, and a port held open so that
// the code under test finds it taken.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace torvexauth::test {

// The socket address of `host` (an IPv4 or IPv6 literal) and `port`; the
// family follows the literal.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SocketAddress socketAddress(const std::string& host, int port) {
    SocketAddress address;
    const auto networkPort = htons(static_cast<std::uint16_t>(port));
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = networkPort;
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        address.length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address.storage);
        a->sin_family = AF_INET;
        a->sin_port = networkPort;
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        address.length = sizeof *a;
    }
    return address;
}

// Whether a connection to `host` port `port` is accepted now.
inline bool acceptsConnections(const std::string& host, int port) {
    const SocketAddress address = socketAddress(host, port);
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, address.get(), address.length) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

inline bool acceptsConnections(int port) {
    return acceptsConnections("127.0.0.1", port);
}

// A loopback port that was free a moment ago.
inline int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Opens a non-blocking connection to `port` on IPv6 or IPv4 loopback without
// waiting for it to be accepted; -1 when no socket could be made.
inline int connectLoopback(bool v6, int port) {
    const SocketAddress address = socketAddress(v6 ? "::1" : "127.0.0.1", port);
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) (void)::connect(fd, address.get(), address.length);
    return fd;
}

// A listening socket on `host` port `port`, held for the test.
class PortHolder {
  public:
    PortHolder(const std::string& host, int port) {
        const SocketAddress address = socketAddress(host, port);
        fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;  // earlier tests leave connections in TIME_WAIT
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        held_ =
            fd_ >= 0 && ::bind(fd_, address.get(), address.length) == 0 && ::listen(fd_, 4) == 0;
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    ~PortHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace torvexauth::test
