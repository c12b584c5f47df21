#pragma once

#include <string_view>

#include "core/runtime.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

struct Reachability {
    bool reachable = false;
    long code = 0;  // the status of the last answer; 0 when none arrived
    // Set when the host has no internet: the process is to end.
    Error end;
};

// GETs `web` (redirects followed, see fetch) and judges the last answer: 200, 406, 500
// and 508 are reachable; any other status is written as "http error code"
// on standard error. When the GET fails and the connectivity probe of
// `runtime`'s settings fails as well, the host has no internet: `end` then
// holds both reports for standard error and status 1.
Reachability domainIsReachable(std::string_view web, const Runtime& runtime);

// CheckDomains for the provider and product site that `runtime`'s settings
// name, returning the end of the process (status 1) instead of ending it.
Error checkDomains(const Runtime& runtime);

}  // namespace torvexauth::internal
