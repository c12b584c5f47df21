// Interactive sign-in from start to written credentials.
#pragma once

#include "torvexauth/error.h"
#include "torvexauth/store.h"

namespace torvexauth {

// Signs the user in (browser or device road, see RunPKCE), verifies the ID
// token, and writes a new credentials file. Returns the record written, or an
// empty record and the error. A failed browser sign-in prints one line on
// standard output; a failed device sign-in ends the process.
Result<TorvexTokenFormat> LoginSSO();

}  // namespace torvexauth
