// The provider's HTTP(S) server: bound to 127.0.0.1, one thread per
// connection, every request handed to the router.
#pragma once

#include "provider_state.h"

namespace torvexauth::standin {

// Binds 127.0.0.1 on the settings' port (0: any free one), serves on a
// thread of its own and returns once the server runs.
Result listen(Provider::State& state);

}  // namespace torvexauth::standin
