// A runtime for tests: a clock that only sleeps and advance() move, sleeps
// that are recorded instead of slept, and a random source that returns the
// draws the test chose. The waits of the flows (poll pauses, backoff,
// clock-lag waits) can so be checked without taking any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/runtime.h"
#include "test_namespace.h"

namespace torvexauth::test {

class FakeRuntime {
  public:
    using Clock = std::chrono::system_clock;

    // Starts at the system clock's current time.
    FakeRuntime() : FakeRuntime(Clock::now()) {}
    explicit FakeRuntime(Clock::time_point start) : clock_(start) {}
    explicit FakeRuntime(std::int64_t startSeconds)
        : FakeRuntime(Clock::time_point{std::chrono::seconds{startSeconds}}) {}
    // Aimed at a provider of the test's own.
    FakeRuntime(std::int64_t startSeconds, internal::Settings aimed) : FakeRuntime(startSeconds) {
        settings = std::move(aimed);
    }
    // Keeps the runtime() functions' pointer to this object valid.
    FakeRuntime(const FakeRuntime&) = delete;
    FakeRuntime& operator=(const FakeRuntime&) = delete;

    // Each sleep moves the clock by its length plus `drift` (a clock that is
    // set back while the program waits has a negative drift).
    void setDrift(std::chrono::milliseconds drift) { drift_ = drift; }
    // The values the random source returns, in order; 0.5 once they run out.
    void setDraws(std::deque<double> draws) { draws_ = std::move(draws); }
    // Called after each sleep with the time slept so far, e.g. to let another
    // process go once the code under test has waited long enough.
    void onSleep(std::function<void(std::chrono::milliseconds)> hook) { hook_ = std::move(hook); }
    void advance(std::chrono::milliseconds by) { clock_ += by; }

    Clock::time_point now() const { return clock_; }
    const std::vector<std::chrono::milliseconds>& sleeps() const { return sleeps_; }
    std::chrono::milliseconds slept() const { return slept_; }

    // Where the provider is: the compiled-in settings unless the test aims
    // the runtime elsewhere, e.g. at a stand-in on a port of its own.
    internal::Settings settings;

    internal::Runtime runtime() {
        return internal::Runtime{
            .now = [this] { return clock_; },
            .sleep = [this](std::chrono::milliseconds pause) { sleep(pause); },
            .uniform = [this] { return draw(); },
            .settings = settings,
        };
    }

  private:
    void sleep(std::chrono::milliseconds pause) {
        sleeps_.push_back(pause);
        slept_ += pause;
        clock_ += pause + drift_;
        if (hook_) hook_(slept_);
    }

    double draw() {
        if (draws_.empty()) return 0.5;
        const double next = draws_.front();
        draws_.pop_front();
        return next;
    }

    Clock::time_point clock_;
    std::chrono::milliseconds drift_{0};
    std::chrono::milliseconds slept_{0};
    std::deque<double> draws_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::function<void(std::chrono::milliseconds)> hook_;
};

}  // namespace torvexauth::test
