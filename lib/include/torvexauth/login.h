// Interactive sign-in from start to written credentials.
#pragma once

#include "torvexauth/error.h"
#include "torvexauth/store.h"

namespace torvexauth {

// Signs the user in (browser or device flow, see RunPKCE), verifies the ID
// token, and writes a new credentials file. Returns the record written, or an
// empty record and the error. When the sign-in succeeded but the file could
// not be written, the record comes back beside the write's error; it then
// holds the verified claims (`Token`), which a failed sign-in never does. A
// failed browser sign-in prints one line on standard output; a failed device
// sign-in ends the process.
Result<TorvexTokenFormat> LoginSSO();

}  // namespace torvexauth
