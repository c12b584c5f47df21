// All test code lives in torvexauth::test. It names the library's internal
// parts unqualified, as code inside the library would.
#pragma once

namespace torvexauth::internal {}

namespace torvexauth::test {
using namespace torvexauth::internal;
}  // namespace torvexauth::test
