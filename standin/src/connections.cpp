#include "connections.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace torvexauth::standin {
namespace {

thread_local std::uint64_t currentConnectionNumber = 0;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// Calls `visit(fd, remotePort)` for every socket of this process that is a
// connection accepted on `localPort`. The HTTP library does not hand its
// sockets to handlers, so they are found among the open descriptors.
template <class Visit>
void forEachAcceptedSocket(int localPort, Visit visit) {
    std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
    if (!dir) return;
    const int dirFD = dirfd(dir.get());
    // NOLINTNEXTLINE(concurrency-mt-unsafe): safe on a stream of this call's own
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirFD) continue;
        sockaddr_storage local{};
        sockaddr_storage remote{};
        socklen_t localSize = sizeof local;
        socklen_t remoteSize = sizeof remote;
        const int socketFD = static_cast<int>(fd);
        if (getsockname(socketFD, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            portOf(local) != localPort) {
            continue;
        }
        // The listening socket has no peer and is skipped here.
        if (getpeername(socketFD, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
            continue;
        }
        visit(socketFD, portOf(remote));
    }
}

}  // namespace

ConnectionThreads::~ConnectionThreads() {
    shutdown();
}

std::uint64_t ConnectionThreads::currentConnection() {
    return currentConnectionNumber;
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
    const std::uint64_t number = ++accepted_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    joinFinished();
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done, number] {
                                  // A client that goes away while we write must
                                  // not kill the process with SIGPIPE; blocked
                                  // here, the write fails with EPIPE instead.
                                  sigset_t pipe;
                                  sigemptyset(&pipe);
                                  sigaddset(&pipe, SIGPIPE);
                                  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                                  currentConnectionNumber = number;
                                  fn();
                                  done->store(true);
                              }),
                              done});
}

void ConnectionThreads::joinFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void ConnectionThreads::shutdown() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
}

bool closeConnection(int localPort, int remotePort) {
    bool closed = false;
    forEachAcceptedSocket(localPort, [&](int fd, int peerPort) {
        if (peerPort == remotePort) closed = ::shutdown(fd, SHUT_RDWR) == 0 || closed;
    });
    return closed;
}

void endIdleConnections(int localPort) {
    forEachAcceptedSocket(localPort, [](int fd, int) { ::shutdown(fd, SHUT_RD); });
}

}  // namespace torvexauth::standin
