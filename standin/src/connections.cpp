#include "connections.h"

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace torvexauth::standin {
namespace {

thread_local std::uint64_t current_connection_number = 0;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// Calls `visit(fd, remote_port)` for every socket of this process that is a
// connection accepted on `local_port`. The HTTP library does not hand its
// sockets to handlers, so they are found among the open descriptors.
template <class Visit>
void for_each_accepted_socket(int local_port, Visit visit) {
    std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
    if (!dir) return;
    const int dir_fd = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dir_fd) continue;
        sockaddr_storage local{};
        sockaddr_storage remote{};
        socklen_t local_size = sizeof local;
        socklen_t remote_size = sizeof remote;
        const int socket_fd = static_cast<int>(fd);
        if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            port_of(local) != local_port) {
            continue;
        }
        // The listening socket has no peer and is skipped here.
        if (getpeername(socket_fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
            continue;
        }
        visit(socket_fd, port_of(remote));
    }
}

}  // namespace

ConnectionThreads::~ConnectionThreads() {
    shutdown();
}

std::uint64_t ConnectionThreads::current_connection() {
    return current_connection_number;
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
    const std::uint64_t number = ++accepted_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    join_finished();
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done, number] {
                                  // A client that goes away while we write must
                                  // not kill the process with SIGPIPE; blocked
                                  // here, the write fails with EPIPE instead.
                                  sigset_t pipe;
                                  sigemptyset(&pipe);
                                  sigaddset(&pipe, SIGPIPE);
                                  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                                  current_connection_number = number;
                                  fn();
                                  done->store(true);
                              }),
                              done});
}

void ConnectionThreads::join_finished() {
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

bool close_connection(int local_port, int remote_port) {
    bool closed = false;
    for_each_accepted_socket(local_port, [&](int fd, int peer_port) {
        if (peer_port == remote_port) closed = ::shutdown(fd, SHUT_RDWR) == 0 || closed;
    });
    return closed;
}

void end_idle_connections(int local_port) {
    for_each_accepted_socket(local_port, [](int fd, int) { ::shutdown(fd, SHUT_RD); });
}

}  // namespace torvexauth::standin
