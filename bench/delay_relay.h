// A TCP relay on loopback that holds every byte for a set time in each
// direction before passing it on, so a loopback server looks as far away as
// a real one: 25 ms one way gives a 50 ms round trip.
//
// The kernel completes a client's connect() at once, so the relay charges the
// TCP handshake's round trip itself: nothing the client sends reaches the
// server before one round trip after the accept, plus the one-way delay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace torvexauth::bench {

class DelayRelay {
  public:
    // Listens on 127.0.0.1:listenPort and forwards to 127.0.0.1:targetPort.
    DelayRelay(int listenPort, int targetPort);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // An empty text when the relay listens, else why it does not.
    std::string start();
    void stop();

    // Applies to connections accepted from now on.
    void setOneWayDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }
    std::uint64_t connections() const { return connections_; }

  private:
    void acceptLoop();
    void relay(int client, std::chrono::milliseconds delay);

    int listenPort_;
    int targetPort_;
    int listener_ = -1;
    std::atomic<long> delayMs_{0};
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int open_ = 0;  // connections still relayed, guarded by mutex_
};

}  // namespace torvexauth::bench
