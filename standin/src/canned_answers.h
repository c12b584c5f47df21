// Canned answers: taken once, in order, for the requests of one path, in
// place of the normal behaviour; the hostile answers tests ask for.
#pragma once

#include <httplib.h>

#include "provider_state.h"

namespace torvexauth::standin {

// Returns true when the canned answer replaced the normal behaviour.
bool answerCanned(Provider::State& state, const CannedAnswer& canned, const httplib::Request& req,
                  httplib::Response& res);

}  // namespace torvexauth::standin
