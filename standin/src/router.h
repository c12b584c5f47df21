// Every request the server accepts goes through serve(): it is logged, a
// canned answer for its path is taken if one waits, and otherwise the
// endpoint for its method and path answers.
#pragma once

#include <httplib.h>

#include "provider_state.h"

namespace torvexauth::standin {

void serve(Provider::State& state, const httplib::Request& req, httplib::Response& res);

}  // namespace torvexauth::standin
