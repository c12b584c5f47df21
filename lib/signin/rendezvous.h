// A hand-over without buffer between two threads: put() returns only once
// take() has the value.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace torvexauth::internal {

// Each callback server makes one and uses it once.
template <class T>
class Rendezvous {
  public:
    void put(T value) {
        std::unique_lock lock(mutex_);
        slot_.emplace(std::move(value));
        changed_.notify_all();
        changed_.wait(lock, [this] { return taken_; });
    }

    T take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return slot_.has_value(); });
        T value = std::move(*slot_);
        slot_.reset();
        taken_ = true;
        changed_.notify_all();
        return value;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> slot_;
    bool taken_ = false;
};

}  // namespace torvexauth::internal
