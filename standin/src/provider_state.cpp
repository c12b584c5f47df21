/*
 * Sleeps on the wake condition with the stopping predicate: stop()'s notify_all ends the wait
 * early, and a stop that is already set returns at once.
 */
#include "provider_state.h"

namespace torvexauth::standin {

bool pause(Provider::State& state, std::chrono::milliseconds delay) {
    std::unique_lock lock(state.mutex);
    return !state.wake.wait_for(lock, delay, [&] { return state.stopping; });
}

}  // namespace torvexauth::standin
