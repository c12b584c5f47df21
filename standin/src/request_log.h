// The log of requests the provider received, as tests read it.
#pragma once

#include <httplib.h>

#include "standin/provider.h"

namespace torvexauth::standin {

// The log entry of a request, numbered by the connection it came over.
LoggedRequest logEntry(const httplib::Request& req);

}  // namespace torvexauth::standin
