// Connection handling beneath the HTTP server: one thread per accepted
// connection, numbered so that requests can be told apart by connection, and
// ways to cut connections short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace torvexauth::standin {

// The server hands every accepted socket to enqueue() exactly once, so the
// number of enqueue() calls is the number of accepted TCP connections.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(std::atomic<std::uint64_t>& accepted) : accepted_(accepted) {}
    ~ConnectionThreads() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

    // The number of the connection served by the calling thread; 0 outside.
    static std::uint64_t currentConnection();

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void joinFinished();

    std::atomic<std::uint64_t>& accepted_;
    std::mutex mutex_;
    std::list<Worker> workers_;
};

// Shuts down (both ways) the accepted connection from `remotePort` to our
// `localPort`; the client sees the connection closed without an answer.
bool closeConnection(int localPort, int remotePort);
// Ends the reading side of every connection accepted on `localPort`, so that
// idle keep-alive connections end at once while answers still go out.
void endIdleConnections(int localPort);

}  // namespace torvexauth::standin
